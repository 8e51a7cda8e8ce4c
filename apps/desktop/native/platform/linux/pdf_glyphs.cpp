// The characters of a PDF page, counted by walking its content as poppler
// draws it for its text: every code a text operator shows, through forms,
// soft masks and annotations, with the text state, the text matrix and the
// transformation matrix that place it. Where this cannot be exact it counts
// more: unknown widths count as tiny, unknown places as anywhere, codes of an
// unknown encoding one to a byte, and hidden or replaced text as shown.
// Content that breaks the rules (a form that restores more states than it
// saves) is read as the rules say, where poppler may read it otherwise.
// qpdf 11: PointerHolder is std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4
#include "platform/linux/pdf_glyphs.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::pdf_glyphs {

uint64_t Tiny::between(double low, double high) const {
  // Room for rounding that differs from poppler's.
  constexpr double kSlack = 1e-3;
  uint64_t n = anywhere;
  for (const Run& r : runs)
    if (r.high >= low - kSlack && r.low <= high + kSlack) n += r.count;
  return n;
}

uint64_t Tiny::total() const {
  uint64_t n = anywhere;
  for (const Run& r : runs) n += r.count;
  return n;
}

namespace {

// poppler's tiny character advances less than this both across and down the page.
constexpr double kTinyPoints = 3;
// poppler draws a form inside forms this deep, and none deeper.
constexpr int kDeepestForm = 100;
// poppler keeps this many operands of one operator and drops the rest.
constexpr size_t kMostOperands = 33;
// Past these a page is not counted: decoded content, tokens read and codes
// shown (forms drawn again count again), forms drawn, places kept, saved
// states, and array items held for one operator.
constexpr size_t kMostContent = size_t{64} << 20;
constexpr uint64_t kMostSteps = 10'000'000;
constexpr uint64_t kMostForms = 20'000;
constexpr size_t kMostRuns = 1'000'000;
constexpr size_t kMostSaves = 100'000;
constexpr size_t kMostHeld = 1'000'000;
// Arrays and dictionaries inside more than this many are skipped.
constexpr size_t kMostNesting = 500;
// An embedded CMap larger than this is not read for its code lengths.
constexpr size_t kMostCMap = size_t{1} << 20;

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
constexpr double kEndless = std::numeric_limits<double>::infinity();

// Past this many characters each standing on the one before, the check for
// copies poppler drops takes the page as dropping some.
constexpr size_t kLongestRun = 64;

// Thrown where the page draws more, or otherwise, than the count follows.
struct Uncountable {};

// A PDF matrix [a b c d e f], applied to row vectors: (x y 1) × M.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  // This, then `m`.
  Matrix then(const Matrix& m) const {
    return {a * m.a + b * m.c, a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d, e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
  std::pair<double, double> point(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
  std::pair<double, double> delta(double x, double y) const { return {a * x + c * y, b * x + d * y}; }
};

// --- objects, read without type warnings --------------------------------------

QPDFObjectHandle dict_of(QPDFObjectHandle o) {
  if (o.isStream()) return o.getDict();
  return o.isDictionary() ? o : QPDFObjectHandle::newNull();
}

QPDFObjectHandle key(QPDFObjectHandle o, const std::string& name) {
  QPDFObjectHandle d = dict_of(o);
  return d.isDictionary() ? d.getKey(name) : QPDFObjectHandle::newNull();
}

double number_or(QPDFObjectHandle o, double otherwise) { return o.isNumber() ? o.getNumericValue() : otherwise; }

Matrix matrix_of(QPDFObjectHandle o) {
  if (!o.isArray() || o.getArrayNItems() != 6) return {};
  double m[6];
  for (int i = 0; i < 6; ++i) {
    QPDFObjectHandle v = o.getArrayItem(i);
    if (!v.isNumber()) return {};
    m[i] = v.getNumericValue();
  }
  return {m[0], m[1], m[2], m[3], m[4], m[5]};
}

// A number as the tokenizer gives it; PDF numbers have no exponent.
double parse_number(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Too large, or too small, for a double: as poppler's reading of it.
    const size_t whole = s.find('.');
    v = s.substr(0, whole).find_first_not_of('0') != std::string_view::npos ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    v = 0;
  }
  return negative ? -v : v;
}

// The decoded bytes of a stream, up to `room` of them.
class Capped : public Pipeline {
 public:
  Capped(std::string& out, size_t room) : Pipeline("counted content", nullptr), out_(out), room_(room) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > room_ - std::min(room_, out_.size())) {
      over_ = true;
      throw std::length_error("content past the count's bound");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool over() const { return over_; }

 private:
  std::string& out_;
  size_t room_;
  bool over_ = false;
};

// Appends the stream's decoded data to `out`, which may grow to `room`.
void decode(QPDFObjectHandle stream, std::string& out, size_t room) {
  Capped into(out, room);
  bool filtered = false;
  stream.pipeStreamData(&into, &filtered, 0, qpdf_dl_specialized, true, false);
  if (into.over()) throw Uncountable{};
  // A filter qpdf does not decode leaves the bytes encoded: not content to read.
  QPDFObjectHandle filters = key(stream, "/Filter");
  const bool has_filters = filters.isName() || (filters.isArray() && filters.getArrayNItems() > 0);
  if (has_filters && !filtered) throw Uncountable{};
}

// How much further along its way than the count has it the text position may
// be, where widths before it are not known: between `low` and `high` text
// space units, each end endless past a width that may be any.
struct Slack {
  double low = 0, high = 0;
  uint64_t low_endless = 0, high_endless = 0;
  bool down = false;  // down the line of vertical writing, not along it
};

// --- fonts ---------------------------------------------------------------------

// What the count needs of a font: how long its codes are, and how wide.
struct Font {
  Font() {
    code_bytes.fill(1);
    widths.fill(kUnknown);
    least.fill(0);
    most.fill(kEndless);
  }
  // A code's length in bytes, by its first byte.
  std::array<uint8_t, 256> code_bytes{};
  bool composite = false;
  bool identity = false;  // composite: its codes are its CIDs
  bool vertical = false;
  // Advance per unit of font size: a simple font's by code, NaN where unknown.
  std::array<double, 256> widths{};
  // A composite font's: those its W array lists, by CID, and the rest.
  struct Listed {
    uint32_t first = 0, last = 0;
    double width = 0;
  };
  std::vector<Listed> listed;
  double default_width = 1;
  // Where a code's width is not known, the least and the most poppler may
  // take it to be: a simple font's by code, a composite font's whatever the
  // code, and down the lines of vertical writing (the W2 array's w1y, which
  // is negative).
  std::array<double, 256> least{}, most{};
  double least_cid = 0, most_cid = kEndless;
  double least_down = -kEndless, most_down = kEndless;
  // poppler takes a Type 3 font's size as larger or smaller by what its
  // widths say, in telling a character from a copy: at most this much larger.
  double size_factor = 1;

  // The least and the most a code may advance, per unit of font size: along
  // the line, or down it in vertical writing.
  std::pair<double, double> advance(uint32_t code) const {
    if (vertical) return {least_down, most_down};
    const double w = width(code);
    if (std::isfinite(w)) return {w, w};
    if (composite) return {least_cid, most_cid};
    if (code < 256) return {least[code], most[code]};
    return {0, kEndless};
  }

  double width(uint32_t code) const {
    if (!composite) return code < 256 ? widths[code] : kUnknown;
    if (listed.empty()) return default_width;
    if (!identity) return kUnknown;  // which CID a code is, is not known here
    // As poppler looks it up: the last range starting at or before the CID.
    auto it =
        std::upper_bound(listed.begin(), listed.end(), code, [](uint32_t c, const Listed& l) { return c < l.first; });
    if (it == listed.begin()) return default_width;
    --it;
    return code <= it->last ? it->width : default_width;
  }
};

const Font& unknown_font() {
  static const Font font;
  return font;
}

// The code lengths an embedded CMap's codespace ranges give. A first byte in
// ranges of different lengths takes the shortest, which counts more codes.
void read_codespaces(QPDFObjectHandle cmap, Font& font) {
  std::string data;
  try {
    decode(cmap, data, kMostCMap);
  } catch (const Uncountable&) {
    return;
  } catch (const std::exception&) {
    return;
  }
  Buffer buffer(reinterpret_cast<unsigned char*>(data.data()), data.size());
  auto input = std::make_shared<BufferInputSource>("cmap", &buffer, false);
  QPDFTokenizer tokens;
  tokens.allowEOF();
  bool inside = false;
  std::vector<std::string> pair;
  std::array<uint8_t, 256> lengths{};  // 0: in no range
  for (;;) {
    const QPDFTokenizer::Token t = tokens.readToken(input, "cmap", true);
    if (t.getType() == QPDFTokenizer::tt_eof) break;
    if (t.isWord("begincodespacerange")) {
      inside = true;
      pair.clear();
    } else if (t.isWord("endcodespacerange")) {
      inside = false;
    } else if (inside && t.getType() == QPDFTokenizer::tt_string) {
      pair.push_back(t.getValue());
      if (pair.size() < 2) continue;
      const std::string &low = pair[0], &high = pair[1];
      if (low.size() == high.size() && !low.empty() && low.size() <= 4) {
        const auto n = static_cast<uint8_t>(low.size());
        for (int b = static_cast<unsigned char>(low[0]); b <= static_cast<unsigned char>(high[0]); ++b)
          if (lengths[b] == 0 || n < lengths[b]) lengths[b] = n;
      }
      pair.clear();
    }
  }
  for (int b = 0; b < 256; ++b)
    if (lengths[b] != 0) font.code_bytes[b] = lengths[b];
}

// A composite font's W array, as poppler reads it: `c [w1 w2 …]` and `c1 c2 w`.
void read_cid_widths(QPDFObjectHandle cid_font, Font& font) {
  font.default_width = number_or(key(cid_font, "/DW"), 1000) * 0.001;
  QPDFObjectHandle w = key(cid_font, "/W");
  if (!w.isArray()) return;
  const int n = w.getArrayNItems();
  for (int i = 0; i + 1 < n;) {
    QPDFObjectHandle first = w.getArrayItem(i), next = w.getArrayItem(i + 1);
    if (first.isInteger() && next.isInteger() && i + 2 < n) {
      QPDFObjectHandle width = w.getArrayItem(i + 2);
      if (width.isNumber() && first.getIntValue() >= 0 && next.getIntValue() >= first.getIntValue())
        font.listed.push_back({static_cast<uint32_t>(std::min<long long>(first.getIntValue(), UINT32_MAX)),
                               static_cast<uint32_t>(std::min<long long>(next.getIntValue(), UINT32_MAX)),
                               width.getNumericValue() * 0.001});
      i += 3;
    } else if (first.isInteger() && next.isArray()) {
      const long long start = first.getIntValue();
      const int m = next.getArrayNItems();
      for (int j = 0; j < m && start >= 0 && start <= UINT32_MAX - j; ++j) {
        QPDFObjectHandle width = next.getArrayItem(j);
        const auto cid = static_cast<uint32_t>(start + j);
        if (width.isNumber()) font.listed.push_back({cid, cid, width.getNumericValue() * 0.001});
      }
      i += 2;
    } else {
      ++i;
    }
  }
  std::stable_sort(font.listed.begin(), font.listed.end(),
                   [](const Font::Listed& x, const Font::Listed& y) { return x.first < y.first; });
  if (std::isfinite(font.default_width)) {
    font.least_cid = font.most_cid = font.default_width;
    for (const Font::Listed& l : font.listed)
      if (std::isfinite(l.width)) {
        font.least_cid = std::min(font.least_cid, l.width);
        font.most_cid = std::max(font.most_cid, l.width);
      }
  }
  // A CID several ranges claim is read as poppler's unstable sort leaves
  // them: its width is not known.
  for (size_t i = 1; i < font.listed.size(); ++i)
    if (font.listed[i].first == font.listed[i - 1].first) font.listed[i].width = font.listed[i - 1].width = kUnknown;
}

// How far down a line of vertical writing a character of the CID font may
// advance: its W2 array's w1y, or DW2's, as poppler reads them.
void read_cid_heights(QPDFObjectHandle cid_font, Font& font) {
  double least = -1, most = -1;  // DW2's default: [880 -1000]
  auto take = [&](QPDFObjectHandle w1y) {
    if (!w1y.isNumber()) return;
    const double v = w1y.getNumericValue() * 0.001;
    least = std::min(least, v);
    most = std::max(most, v);
  };
  QPDFObjectHandle dw2 = key(cid_font, "/DW2");
  if (dw2.isArray() && dw2.getArrayNItems() == 2 && dw2.getArrayItem(1).isNumber()) {
    least = most = dw2.getArrayItem(1).getNumericValue() * 0.001;
  }
  QPDFObjectHandle w2 = key(cid_font, "/W2");
  if (w2.isArray()) {
    const int n = w2.getArrayNItems();
    for (int i = 0; i + 1 < n;) {
      QPDFObjectHandle next = w2.getArrayItem(i + 1);
      if (next.isArray()) {
        for (int j = 0; j < next.getArrayNItems(); j += 3) take(next.getArrayItem(j));
        i += 2;
      } else if (next.isNumber() && i + 2 < n) {
        take(w2.getArrayItem(i + 2));
        i += 5;
      } else {
        ++i;
      }
    }
  }
  font.least_down = least;
  font.most_down = most;
}

// A simple font without widths of its own takes those of a standard font,
// of its name or of its kind: 0.6 for each character of Courier's, from
// 0.18 to 1.015 for the printable ASCII ones of the others, and 0.25 to 0.6
// for a space. A code the font's encoding names anew may be any width, and
// so may those of a symbolic font.
void standard_widths(QPDFObjectHandle dict, Font& font) {
  std::string name = key(dict, "/BaseFont").isName() ? key(dict, "/BaseFont").getName() : "";
  if (name.size() > 8 && name[7] == '+') name.erase(1, 7);  // a subset's tag
  if (name == "/Symbol" || name == "/ZapfDingbats") return;
  // Flags are 32 bits; a value past them says nothing.
  const double flag_value = number_or(key(key(dict, "/FontDescriptor"), "/Flags"), 0);
  const uint32_t flags = flag_value >= 0 && flag_value < 4294967296.0 ? static_cast<uint32_t>(flag_value) : 0;
  if ((flags & 4) != 0 && (flags & 32) == 0) return;
  QPDFObjectHandle encoding = key(dict, "/Encoding");
  if (encoding.isNameAndEquals("/MacExpertEncoding")) return;
  std::array<bool, 256> renamed{};
  QPDFObjectHandle differences = key(encoding, "/Differences");
  if (differences.isArray()) {
    long long code = 256;
    for (QPDFObjectHandle& item : differences.getArrayAsVector()) {
      if (item.isInteger()) code = item.getIntValue();
      if (item.isName() && code >= 0 && code < 256) renamed[static_cast<size_t>(code++)] = true;
    }
  }
  const bool courier =
      name == "/Courier" || name == "/Courier-Bold" || name == "/Courier-Oblique" || name == "/Courier-BoldOblique";
  for (size_t code = ' '; code <= '~'; ++code) {
    if (renamed[code]) continue;
    if (courier) {
      font.least[code] = font.most[code] = 0.6;
    } else {
      font.least[code] = code == ' ' ? 0.25 : 0.18;
      font.most[code] = code == ' ' ? 0.6 : 1.015;
    }
  }
}

Font read_font(QPDFObjectHandle dict) {
  Font font;
  if (!dict.isDictionary()) return font;
  if (key(dict, "/Subtype").isNameAndEquals("/Type0")) {
    font.composite = true;
    font.default_width = kUnknown;  // until its CID font says
    QPDFObjectHandle encoding = key(dict, "/Encoding");
    if (encoding.isName()) {
      const std::string name = encoding.getName();
      font.vertical = name.size() >= 2 && name.compare(name.size() - 2, 2, "-V") == 0;
      if (name == "/Identity-H" || name == "/Identity-V") {
        font.identity = true;
        font.code_bytes.fill(2);
      }
      // Another named CMap: one code to a byte, at most as many as there are.
    } else if (encoding.isStream()) {
      font.vertical = number_or(key(encoding, "/WMode"), 0) == 1;
      read_codespaces(encoding, font);
    }
    QPDFObjectHandle descendants = key(dict, "/DescendantFonts");
    if (descendants.isArray() && descendants.getArrayNItems() > 0) {
      read_cid_widths(descendants.getArrayItem(0), font);
      read_cid_heights(descendants.getArrayItem(0), font);
    }
    return font;
  }
  // A simple font: one byte a code, its widths from its Widths array, read
  // as poppler reads them. Without one, poppler takes the widths of a font
  // it has built in, which are not known here but within bounds.
  double scale = 0.001;
  const bool type3 = key(dict, "/Subtype").isNameAndEquals("/Type3");
  QPDFObjectHandle matrix = key(dict, "/FontMatrix");
  if (type3)
    scale = matrix.isArray() && matrix.getArrayNItems() > 0 ? number_or(matrix.getArrayItem(0), kUnknown) : kUnknown;
  QPDFObjectHandle widths = key(dict, "/Widths");
  if (!widths.isArray()) {
    standard_widths(dict, font);
    return font;
  }
  // The codes the array leaves out are as wide as the descriptor says.
  const double missing = number_or(key(key(dict, "/FontDescriptor"), "/MissingWidth"), 0) * scale;
  if (std::isfinite(missing)) {
    font.least.fill(missing);
    font.most.fill(missing);
  }
  QPDFObjectHandle first_obj = key(dict, "/FirstChar"), last_obj = key(dict, "/LastChar");
  long long first = first_obj.isInteger() ? first_obj.getIntValue() : 0;
  long long last = last_obj.isInteger() ? last_obj.getIntValue() : 255;
  if (first < 0 || first > 255) first = 0;
  if (last < 0 || last > 255) last = 255;
  last = std::min<long long>(last, first + widths.getArrayNItems() - 1);
  for (long long code = first; code <= last; ++code) {
    QPDFObjectHandle w = widths.getArrayItem(static_cast<int>(code - first));
    if (w.isNumber()) font.widths[static_cast<size_t>(code)] = w.getNumericValue() * scale;
  }
  if (type3) {
    // poppler scales the size by one glyph's width (over 0.6 or 0.5) and by
    // the font matrix's height over its width.
    double widest = 0;
    for (const double w : font.widths)
      if (std::isfinite(w)) widest = std::max(widest, w);
    const double fm0 = scale, fm3 = matrix.isArray() && matrix.getArrayNItems() > 3
                                        ? number_or(matrix.getArrayItem(3), kUnknown)
                                        : kUnknown;
    font.size_factor = std::max(1.0, widest / 0.5) * (fm0 != 0 ? std::fabs(fm3 / fm0) : 1.0);
    if (std::isnan(font.size_factor)) font.size_factor = kEndless;
  }
  return font;
}

// --- content -------------------------------------------------------------------

// One operand as poppler keeps it; arrays hold their numbers and strings.
struct Operand {
  enum Kind { Number, String, Name, Array, Other } kind = Other;
  double number = 0;
  std::string text;
  std::vector<Operand> items;
};

struct TextState {
  const Font* font = nullptr;
  double size = 0;
  double char_space = 0;
  double word_space = 0;
  double scale = 1;
  double leading = 0;
  double rise = 0;
};

// What q saves and Q restores (poppler's: the text matrix too, but not the
// text position).
struct Saved {
  Matrix ctm;
  Matrix tm;
  TextState text;
};

// The walk of one page.
class Walk {
 public:
  Walk(std::map<QPDFObjGen, Font>& fonts, std::map<QPDFObjGen, std::string>& contents, size_t& content_bytes)
      : fonts_(fonts), contents_(contents), content_bytes_(content_bytes) {}

  Tiny page(QPDFPageObjectHelper page, bool generated_fields) {
    QPDFObjectHandle object = page.getObjectHandle();
    std::string content;
    QPDFObjectHandle streams = key(object, "/Contents");
    if (streams.isStream()) {
      append(streams, content);
    } else if (streams.isArray()) {
      for (QPDFObjectHandle& s : streams.getArrayAsVector())
        if (s.isStream()) {
          append(s, content);
          content += '\n';
        }
    }
    frames_.push_back({page.getAttribute("/Resources", false)});
    annotations(object, generated_fields);
    // Even a short content can squeeze its characters onto one another, so
    // every page is read.
    run(content);
    return std::move(tiny_);
  }

 private:
  struct Frame {
    QPDFObjectHandle resources;
    std::map<std::string, const Font*> fonts{};
    std::vector<std::unique_ptr<Font>> own{};  // fonts written in place
  };

  void step(uint64_t n = 1) {
    steps_ += n;
    if (steps_ > kMostSteps) throw Uncountable{};
  }

  void append(QPDFObjectHandle stream, std::string& out) {
    const size_t before = out.size();
    decode(stream, out, kMostContent - content_bytes_ + before);
    content_bytes_ += out.size() - before;
  }

  // A form's content, decoded once for all its uses in the document.
  const std::string& content_of(QPDFObjectHandle stream) {
    auto it = contents_.find(stream.getObjGen());
    if (it != contents_.end()) return it->second;
    std::string data;
    append(stream, data);
    return contents_.emplace(stream.getObjGen(), std::move(data)).first->second;
  }

  QPDFObjectHandle resource(const char* category, const std::string& name, Frame** where = nullptr) {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      QPDFObjectHandle dict = key(it->resources, category);
      if (dict.isDictionary() && dict.hasKey(name)) {
        if (where) *where = &*it;
        return dict.getKey(name);
      }
    }
    return QPDFObjectHandle::newNull();
  }

  const Font* font_of(QPDFObjectHandle dict, Frame& frame) {
    if (!dict.isDictionary()) return &unknown_font();
    if (dict.isIndirect()) {
      auto it = fonts_.find(dict.getObjGen());
      if (it == fonts_.end()) it = fonts_.emplace(dict.getObjGen(), read_font(dict)).first;
      return &it->second;
    }
    frame.own.push_back(std::make_unique<Font>(read_font(dict)));
    return frame.own.back().get();
  }

  const Font* font_named(const std::string& name) {
    Frame& inner = frames_.back();
    if (auto it = inner.fonts.find(name); it != inner.fonts.end()) return it->second;
    Frame* where = &inner;
    QPDFObjectHandle dict = resource("/Font", name, &where);
    // A font the resources lack draws nothing in poppler; counted all the same.
    const Font* font = font_of(dict, *where);
    inner.fonts.emplace(name, font);
    return font;
  }

  // --- the text position ---

  void move_to(double x, double y) {
    line_x_ = x;
    line_y_ = y;
    std::tie(cur_x_, cur_y_) = state_.tm.point(x, y);
    lost_ = Lost::No;
    slack_ = {};
    adrift_ = false;
    ++era_;
  }

  // Whether the text position, off by an unknown length along the way it was
  // lost, may be off across the page's lines (its y axis).
  bool lost_across() const {
    if (lost_ == Lost::No) return false;
    if (lost_ == Lost::Anyway) return true;
    return across(state_.ctm.delta(lost_x_, lost_y_));
  }
  static bool across(std::pair<double, double> way) {
    const auto [x, y] = way;
    return std::fabs(y) > 1e-9 * (std::fabs(x) + std::fabs(y));
  }
  void lose(double x, double y) {
    if (lost_ == Lost::No) {
      lost_ = Lost::Along;
      lost_x_ = x;
      lost_y_ = y;
    } else if (lost_ == Lost::Along && std::fabs(lost_x_ * y - lost_y_ * x) > 1e-9 * (std::fabs(x) + std::fabs(y))) {
      lost_ = Lost::Anyway;
    }
  }

  void place(double low, double high, bool located) {
    if (!located || !located_) {
      ++tiny_.anywhere;
      return;
    }
    if (low > high) std::swap(low, high);
    auto& runs = tiny_.runs;
    if (!runs.empty()) {
      Tiny::Run& last = runs.back();
      if (last.low == low && last.high == high) {
        ++last.count;
        return;
      }
      // Runs within one point of the page merge: a read's band is whole points.
      const double bin = std::floor(low);
      if (std::floor(high) == bin && std::floor(last.low) == bin && std::floor(last.high) == bin) {
        last.low = std::min(last.low, low);
        last.high = std::max(last.high, high);
        ++last.count;
        return;
      }
    }
    if (runs.size() >= kMostRuns) throw Uncountable{};
    runs.push_back({low, high, 1});
  }

  // --- characters poppler takes for copies ---
  //
  // poppler ends a word at a character that starts within a tenth of the
  // font size of the one before (along the line, and within a fifth across
  // it), and then drops a word of one character that stands as close to the
  // same one, as a copy drawn over it. Text squeezed that tight loses
  // characters so; lines drawn again over themselves do not come here, as
  // each copy's first character stands far from the last one before it.

  // A character as the check sees it. Where the widths before it are not
  // known, it stands `slack` text space units (x, or y in vertical writing)
  // further along the way (dx, dy) than where the count has it.
  struct Mark {
    uint32_t code = 0;
    double x = 0, y = 0, dx = 0, dy = 0;
    Slack slack;
    uint64_t era = 0;                      // marks of one era share their way and their slack's start
    double size = 0;                       // the font size poppler takes, in points
    bool along_x = true, along_y = false;  // which axis poppler takes as the line's
  };

  // Whether `b` may stand where poppler takes it for a copy of `a`, or ends a word at it.
  static bool near(const Mark& a, const Mark& b) {
    // Room for rounding that differs from poppler's.
    constexpr double kRoom = 1.02;
    const double size = std::max(a.size, b.size) * kRoom;
    if (!(size > 0)) return false;
    struct Span {
      double low, high;
    };
    // t × (by), for t within `s`.
    auto times = [](const Slack& s, double by) -> Span {
      if (by == 0) return {0, 0};
      const double low = s.low_endless > 0 ? -kEndless : s.low;
      const double high = s.high_endless > 0 ? kEndless : s.high;
      return by > 0 ? Span{low * by, high * by} : Span{high * by, low * by};
    };
    Span x{b.x - a.x, b.x - a.x}, y{b.y - a.y, b.y - a.y};
    if (a.era == b.era) {
      // One way: b stands the slack added between them further along it.
      Slack between;
      between.low_endless = b.slack.low_endless > a.slack.low_endless;
      between.high_endless = b.slack.high_endless > a.slack.high_endless;
      between.low = b.slack.low - a.slack.low;
      between.high = b.slack.high - a.slack.high;
      return fits_along(x.low, y.low, b.dx, b.dy, between, size, a.along_x || b.along_x, a.along_y || b.along_y);
    }
    const Span bx = times(b.slack, b.dx), by = times(b.slack, b.dy);
    const Span ax = times(a.slack, a.dx), ay = times(a.slack, a.dy);
    x = {x.low + bx.low - ax.high, x.high + bx.high - ax.low};
    y = {y.low + by.low - ay.high, y.high + by.high - ay.low};
    auto within = [](const Span& s, double limit) { return s.low < limit && s.high > -limit; };
    return ((a.along_x || b.along_x) && within(x, 0.1 * size) && within(y, 0.2 * size)) ||
           ((a.along_y || b.along_y) && within(y, 0.1 * size) && within(x, 0.2 * size));
  }

  // Whether (x, y) + t (dx, dy), for some t within `t`, lies within a tenth
  // of `size` along the line and a fifth across it.
  static bool fits_along(double x, double y, double dx, double dy, const Slack& t, double size, bool along_x,
                         bool along_y) {
    const double low = t.low_endless > 0 ? -kEndless : t.low;
    const double high = t.high_endless > 0 ? kEndless : t.high;
    auto fits = [&](double limit_x, double limit_y) {
      // The t that each axis allows, short of its ends.
      double after = -kEndless, before = kEndless;
      for (const auto& [at, way, limit] : {std::tuple{x, dx, limit_x}, std::tuple{y, dy, limit_y}}) {
        if (way == 0) {
          if (!(std::fabs(at) < limit)) return false;
          continue;
        }
        double from = (-limit - at) / way, to = (limit - at) / way;
        if (from > to) std::swap(from, to);
        after = std::max(after, from);
        before = std::min(before, to);
      }
      return after < before && low < before && after < high;
    };
    return (along_x && fits(0.1 * size, 0.2 * size)) || (along_y && fits(0.2 * size, 0.1 * size));
  }

  // The character `code` at (x, y), following the last ones drawn.
  void watch(uint32_t code, double x, double y, const Font& font) {
    if (adrift_) {
      run_.clear();
      return;
    }
    // The way the slack runs: along the line, or down it in vertical writing.
    const auto [tx, ty] = font.vertical ? state_.tm.delta(0, 1) : state_.tm.delta(1, 0);
    const auto [wx, wy] = state_.ctm.delta(tx, ty);
    // The font's own axes, by which poppler tells the line's way.
    const auto [ax, ay] = state_.tm.delta(1, 0);
    const auto [bx, by] = state_.tm.delta(0, 1);
    const auto [gx, gy] = state_.ctm.delta(ax, ay);
    const auto [hx, hy] = state_.ctm.delta(bx, by);
    const double flat = std::fabs(gx * hy), steep = std::fabs(gy * hx);
    Mark m{code, x, y, wx, wy, slack_, era_};
    m.size = std::hypot(hx, hy) * std::fabs(state_.text.size) * font.size_factor;
    // Near a tie, poppler's choice is not known: both.
    m.along_x = flat >= steep * 0.9;
    m.along_y = steep >= flat * 0.9;
    if (!std::isfinite(wx) || !std::isfinite(wy) || std::isnan(m.size)) {
      run_.clear();
      return;
    }
    if (!run_.empty() && near(run_.back(), m)) {
      // A run this long cannot be followed back: taken as dropping.
      if (run_.size() >= kLongestRun) tiny_.merged = true;
      for (const Mark& before : run_)
        if (before.code == code && near(before, m)) tiny_.merged = true;
      run_.push_back(m);
    } else {
      run_.assign(1, m);
    }
  }

  // The text position moves on by between `low` and `high` text space
  // units, along the line (or down it) of a font that writes `down` or not.
  void drift(double low, double high, bool down) {
    if (slack_.down != down && (slack_.low != 0 || slack_.high != 0 || slack_.low_endless || slack_.high_endless))
      adrift_ = true;
    slack_.down = down;
    if (low > high) std::swap(low, high);
    if (std::isfinite(low)) {
      slack_.low += low;
    } else {
      ++slack_.low_endless;
    }
    if (std::isfinite(high)) {
      slack_.high += high;
    } else {
      ++slack_.high_endless;
    }
  }

  // The codes of one string, as poppler's text output meets them. Where the
  // count does not follow the page's matrices (`located_` false), each code
  // has been counted already, anywhere.
  void show(const std::string& bytes) {
    const Font& font = state_.text.font ? *state_.text.font : unknown_font();
    const TextState& t = state_.text;
    const auto [rise_x, rise_y] = state_.tm.delta(0, t.rise);
    // The way a character of unknown width ends: along its line, or down it in vertical writing.
    const auto [ux, uy] = font.vertical ? state_.tm.delta(0, 1) : state_.tm.delta(1, 0);
    const bool unknown_across = across(state_.ctm.delta(ux, uy));
    for (size_t i = 0; i < bytes.size();) {
      if (located_) step();
      const size_t n = std::min<size_t>(font.code_bytes[static_cast<unsigned char>(bytes[i])], bytes.size() - i);
      uint32_t code = 0;
      for (size_t k = 0; k < n; ++k) code = (code << 8) | static_cast<unsigned char>(bytes[i + k]);
      const bool space_byte = n == 1 && bytes[i] == ' ';
      i += n;
      const double added_space = space_byte ? t.word_space : 0;
      const auto [ox, oy] = state_.ctm.point(cur_x_ + rise_x, cur_y_ + rise_y);
      // poppler drops characters at no finite place before it counts them.
      const bool placed = std::isfinite(ox) && std::isfinite(oy);
      // poppler draws nothing in a font it does not have.
      if (placed && !tiny_.merged && &font != &unknown_font()) watch(code, ox, oy, font);
      const double width = font.vertical ? kUnknown : font.width(code);
      if (std::isnan(width)) {
        // Counted as tiny; where it ends, and the next one starts, is not known.
        if (placed && located_) place(oy, oy, !lost_across() && !unknown_across);
        const auto [least, most] = font.advance(code);
        if (!font.vertical) {
          const auto [sx, sy] = state_.tm.delta((t.char_space + added_space) * t.scale, 0);
          cur_x_ += sx;
          cur_y_ += sy;
          drift(least * t.size * t.scale, most * t.size * t.scale, false);
        } else {
          drift(least * t.size + t.char_space + added_space, most * t.size + t.char_space + added_space, true);
        }
        lose(ux, uy);
        continue;
      }
      // The character's own advance, as poppler takes the spacing off it.
      const double removed_space = code == 0x20 ? t.word_space : 0;
      const double own = (width * t.size + added_space - removed_space) * t.scale;
      const auto [tx, ty] = state_.tm.delta(own, 0);
      const auto [w, h] = state_.ctm.delta(tx, ty);
      // (An advance of no finite size is dropped too, and a NaN is no size.)
      if (placed && located_ && std::fabs(w) < kTinyPoints && std::fabs(h) < kTinyPoints)
        place(oy, oy + h, !lost_across());
      const auto [ax, ay] = state_.tm.delta((width * t.size + t.char_space + added_space) * t.scale, 0);
      cur_x_ += ax;
      cur_y_ += ay;
    }
  }

  void shift(double amount) {
    const TextState& t = state_.text;
    const bool vertical = t.font && t.font->vertical;
    const double by = -amount * 0.001 * std::fabs(t.size);
    const auto [dx, dy] = vertical ? state_.tm.delta(0, by) : state_.tm.delta(by * t.scale, 0);
    cur_x_ += dx;
    cur_y_ += dy;
  }

  // --- what draws more ---

  void form(QPDFObjectHandle stream, bool located) {
    if (!stream.isStream()) return;
    // poppler draws no form deeper than this, nor one inside itself.
    if (depth_ >= kDeepestForm) return;
    const QPDFObjGen id = stream.getObjGen();
    if (drawing_.count(id)) return;
    // A form that shows no text and draws nothing else changes nothing past
    // its end: read once, it is not drawn again.
    if (inert_.count(id)) return;
    if (++forms_ > kMostForms) throw Uncountable{};
    const std::string& content = content_of(stream);
    QPDFObjectHandle resources = key(stream, "/Resources");
    const Saved saved{state_.ctm, state_.tm, state_.text};
    const size_t saves = saves_.size();
    const bool was_located = located_;
    state_.ctm = matrix_of(key(stream, "/Matrix")).then(state_.ctm);
    ++era_;
    located_ = located_ && located;
    const bool own_frame = resources.isDictionary();
    if (own_frame) frames_.push_back({resources});
    drawing_.insert(id);
    ++depth_;
    const bool outer_acted = acted_;
    acted_ = false;
    run(content);
    if (!acted_) {
      inert_.insert(id);
      contents_.erase(id);
    }
    acted_ = acted_ || outer_acted;
    --depth_;
    drawing_.erase(id);
    if (own_frame) frames_.pop_back();
    located_ = was_located;
    saves_.resize(saves);
    state_.ctm = saved.ctm;
    state_.tm = saved.tm;
    state_.text = saved.text;
    ++era_;
  }

  void draw_object(const std::string& name) {
    QPDFObjectHandle x = resource("/XObject", name);
    if (x.isStream() && key(x, "/Subtype").isNameAndEquals("/Form")) form(x, true);
  }

  void graphics_state(const std::string& name) {
    Frame* where = &frames_.back();
    QPDFObjectHandle gs = resource("/ExtGState", name, &where);
    if (!gs.isDictionary()) return;
    QPDFObjectHandle font = key(gs, "/Font");
    if (font.isArray() && font.getArrayNItems() == 2 && font.getArrayItem(1).isNumber()) {
      state_.text.font = font_of(font.getArrayItem(0), *where);
      state_.text.size = font.getArrayItem(1).getNumericValue();
    }
    // A soft mask's group is drawn through the text output as well.
    QPDFObjectHandle mask = key(gs, "/SMask");
    if (mask.isDictionary()) form(key(mask, "/G"), false);
  }

  // A tiling pattern is drawn once for each tile: text in one cannot be
  // counted.
  void pattern(const std::string& name) {
    QPDFObjectHandle p = resource("/Pattern", name);
    if (!p.isStream() || number_or(key(p, "/PatternType"), 0) != 1) return;
    const uint64_t before = shown_;
    form(p, false);
    if (shown_ != before) throw Uncountable{};
  }

  // Annotations poppler draws: their appearance, or the one it makes of their text.
  void annotations(QPDFObjectHandle page, bool generated_fields) {
    QPDFObjectHandle annots = key(page, "/Annots");
    if (!annots.isArray()) return;
    for (QPDFObjectHandle& annot : annots.getArrayAsVector()) {
      if (!annot.isDictionary()) continue;
      step();
      QPDFObjectHandle normal = key(key(annot, "/AP"), "/N");
      if (normal.isStream()) {
        form(normal, false);
      } else if (normal.isDictionary()) {
        for (auto& [state, look] : normal.getDictAsMap()) form(look, false);
      }
      const bool field = key(annot, "/Subtype").isNameAndEquals("/Widget");
      if (!normal.isStream() && !normal.isDictionary())
        made_of(annot);
      else if (field && generated_fields)
        made_of(annot);
    }
  }

  // poppler makes an appearance of an annotation's text: each byte of it
  // counts as a tiny character anywhere.
  void made_of(QPDFObjectHandle annot) {
    uint64_t bytes = 0;
    auto add = [&bytes](QPDFObjectHandle o) {
      if (o.isString()) bytes += o.getStringValue().size();
      if (o.isArray())
        for (QPDFObjectHandle& item : o.getArrayAsVector()) {
          if (item.isString()) bytes += item.getStringValue().size();
          if (item.isArray())
            for (QPDFObjectHandle& part : item.getArrayAsVector())
              if (part.isString()) bytes += part.getStringValue().size();
        }
    };
    add(key(annot, "/Contents"));
    add(key(key(annot, "/MK"), "/CA"));
    // A field's value and options may sit on its parents.
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle field = annot;
    for (int level = 0; field.isDictionary() && level < 32; ++level) {
      if (field.isIndirect() && !seen.insert(field.getObjGen()).second) break;
      QPDFObjectHandle value = key(field, "/V"), options = key(field, "/Opt");
      if (!value.isNull() || !options.isNull()) {
        add(value);
        add(options);
        break;
      }
      field = key(field, "/Parent");
    }
    step(bytes);
    shown_ += bytes;
    tiny_.anywhere += bytes;
  }

  // --- operators ---

  // The last `n` operands, as poppler takes them; nothing when fewer.
  const Operand* last(const std::vector<Operand>& operands, size_t n) {
    return operands.size() < n ? nullptr : operands.data() + (operands.size() - n);
  }
  static bool all_numbers(const Operand* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (a[i].kind != Operand::Number) return false;
    return true;
  }

  void operate(const std::string& op, const std::vector<Operand>& operands) {
    if (op == "Tj" || op == "'" || op == "\"" || op == "TJ" || op == "Do" || op == "gs" || op == "scn" || op == "SCN")
      acted_ = true;
    auto numbers = [&](size_t n) -> const Operand* {
      const Operand* a = last(operands, n);
      return a && all_numbers(a, n) ? a : nullptr;
    };
    if (op == "BT") {
      state_.tm = {};
      move_to(0, 0);
    } else if (op == "Tf") {
      const Operand* a = last(operands, 2);
      if (!a || a[0].kind != Operand::Name || a[1].kind != Operand::Number) return;
      state_.text.font = font_named(a[0].text);
      state_.text.size = a[1].number;
    } else if (op == "Tc" || op == "Tw" || op == "Tz" || op == "TL" || op == "Ts") {
      const Operand* a = numbers(1);
      if (!a) return;
      TextState& t = state_.text;
      const double v = a[0].number;
      if (op == "Tc") t.char_space = v;
      if (op == "Tw") t.word_space = v;
      if (op == "Tz") t.scale = v / 100;
      if (op == "TL") t.leading = v;
      if (op == "Ts") t.rise = v;
    } else if (op == "Td" || op == "TD") {
      const Operand* a = numbers(2);
      if (!a) return;
      if (op == "TD") state_.text.leading = -a[1].number;
      move_to(line_x_ + a[0].number, line_y_ + a[1].number);
    } else if (op == "Tm") {
      const Operand* a = numbers(6);
      if (!a) return;
      state_.tm = {a[0].number, a[1].number, a[2].number, a[3].number, a[4].number, a[5].number};
      move_to(0, 0);
    } else if (op == "T*") {
      move_to(line_x_, line_y_ - state_.text.leading);
    } else if (op == "Tj" || op == "'") {
      const Operand* a = last(operands, 1);
      if (!a || a[0].kind != Operand::String) return;
      if (op == "'") move_to(line_x_, line_y_ - state_.text.leading);
      shown(a[0].text);
    } else if (op == "\"") {
      const Operand* a = last(operands, 3);
      if (!a || !all_numbers(a, 2) || a[2].kind != Operand::String) return;
      state_.text.word_space = a[0].number;
      state_.text.char_space = a[1].number;
      move_to(line_x_, line_y_ - state_.text.leading);
      shown(a[2].text);
    } else if (op == "TJ") {
      const Operand* a = last(operands, 1);
      if (!a || a[0].kind != Operand::Array) return;
      for (const Operand& item : a[0].items) {
        if (item.kind == Operand::Number) shift(item.number);
        if (item.kind == Operand::String) shown(item.text);
      }
    } else if (op == "cm") {
      const Operand* a = numbers(6);
      if (!a) return;
      state_.ctm =
          Matrix{a[0].number, a[1].number, a[2].number, a[3].number, a[4].number, a[5].number}.then(state_.ctm);
      ++era_;
    } else if (op == "q") {
      if (saves_.size() >= kMostSaves) throw Uncountable{};
      saves_.push_back({state_.ctm, state_.tm, state_.text});
    } else if (op == "Q") {
      if (saves_.size() <= floor_) return;  // poppler ignores a Q with nothing saved
      state_.ctm = saves_.back().ctm;
      state_.tm = saves_.back().tm;
      state_.text = saves_.back().text;
      saves_.pop_back();
      ++era_;
    } else if (op == "Do") {
      const Operand* a = last(operands, 1);
      if (a && a[0].kind == Operand::Name) draw_object(a[0].text);
    } else if (op == "gs") {
      const Operand* a = last(operands, 1);
      if (a && a[0].kind == Operand::Name) graphics_state(a[0].text);
    } else if (op == "scn" || op == "SCN") {
      if (!operands.empty() && operands.back().kind == Operand::Name) pattern(operands.back().text);
    }
  }

  void shown(const std::string& bytes) {
    shown_ += bytes.size();
    if (!located_) {
      // Where the count does not follow the page's matrices it does not
      // follow their scale either: every code counts, anywhere.
      step(bytes.size());
      tiny_.anywhere += bytes.size();
    }
    show(bytes);
  }

  // Reads one content stream and draws what it says.
  void run(const std::string& data) {
    // A form's saves end with it.
    const size_t floor_before = floor_;
    floor_ = saves_.size();
    Buffer buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size());
    auto input = std::make_shared<BufferInputSource>("content", &buffer, false);
    QPDFTokenizer tokens;
    tokens.allowEOF();
    std::vector<Operand> operands;
    // Arrays and dictionaries being read, innermost last; a dictionary's
    // insides are not kept.
    std::vector<Operand> open;
    size_t ignored = 0;  // nesting past the bound
    size_t held = 0;     // array items kept since the last operator
    auto put = [&](Operand o) {
      if (!open.empty()) {
        if (open.back().kind != Operand::Array) return;
        if (++held > kMostHeld) throw Uncountable{};
        open.back().items.push_back(std::move(o));
      } else if (operands.size() < kMostOperands) {
        operands.push_back(std::move(o));
      }
    };
    for (;;) {
      step();
      QPDFTokenizer::Token t = tokens.readToken(input, "content", true);
      const auto type = t.getType();
      if (type == QPDFTokenizer::tt_eof) break;
      if (ignored > 0) {
        if (type == QPDFTokenizer::tt_array_open || type == QPDFTokenizer::tt_dict_open) ++ignored;
        if (type == QPDFTokenizer::tt_array_close || type == QPDFTokenizer::tt_dict_close) --ignored;
        continue;
      }
      switch (type) {
        case QPDFTokenizer::tt_integer:
        case QPDFTokenizer::tt_real: {
          Operand o;
          o.kind = Operand::Number;
          o.number = parse_number(t.getValue());
          put(std::move(o));
          break;
        }
        case QPDFTokenizer::tt_string:
        case QPDFTokenizer::tt_name: {
          Operand o;
          o.kind = type == QPDFTokenizer::tt_string ? Operand::String : Operand::Name;
          o.text = t.getValue();
          put(std::move(o));
          break;
        }
        case QPDFTokenizer::tt_array_open:
        case QPDFTokenizer::tt_dict_open:
          if (open.size() >= kMostNesting) {
            ignored = 1;
            break;
          }
          open.emplace_back();
          open.back().kind = type == QPDFTokenizer::tt_array_open ? Operand::Array : Operand::Other;
          break;
        case QPDFTokenizer::tt_array_close:
        case QPDFTokenizer::tt_dict_close:
          if (!open.empty()) {
            Operand done = std::move(open.back());
            open.pop_back();
            put(std::move(done));
          }
          break;
        case QPDFTokenizer::tt_bool:
        case QPDFTokenizer::tt_null: put(Operand{}); break;
        case QPDFTokenizer::tt_word:
          if (!open.empty()) {
            put(Operand{});
            break;
          }
          if (t.getValue() == "ID") {
            // An inline image's data, to its EI, as qpdf reads it.
            char after = 0;
            input->read(&after, 1);
            tokens.expectInlineImage(input);
            const QPDFTokenizer::Token image = tokens.readToken(input, "content", true);
            if (image.getType() == QPDFTokenizer::tt_inline_image) input->seek(-3, SEEK_CUR);
            step(image.getValue().size() / 4096);
          } else {
            operate(t.getValue(), operands);
          }
          operands.clear();
          held = 0;
          break;
        default: break;
      }
    }
    floor_ = floor_before;
  }

  std::map<QPDFObjGen, Font>& fonts_;
  std::map<QPDFObjGen, std::string>& contents_;
  size_t& content_bytes_;

  struct {
    Matrix ctm;
    Matrix tm;
    TextState text;
  } state_;
  std::vector<Saved> saves_;
  size_t floor_ = 0;
  // The text position: poppler's line start in text space, and where the
  // next character goes in user space.
  double line_x_ = 0, line_y_ = 0, cur_x_ = 0, cur_y_ = 0;
  enum class Lost { No, Along, Anyway } lost_ = Lost::No;
  Slack slack_;
  // The text position's way changed under a slack along the other: not
  // followed until the position is set again.
  bool adrift_ = false;
  // The matrices and the text position's start last changed in this era.
  uint64_t era_ = 0;
  // The last characters drawn, each but the first standing near the one
  // before it.
  std::vector<Mark> run_;
  double lost_x_ = 0, lost_y_ = 0;

  std::vector<Frame> frames_;
  std::set<QPDFObjGen> drawing_;
  std::set<QPDFObjGen> inert_;
  bool acted_ = false;  // the content being read showed text or drew more
  uint64_t forms_ = 0;
  int depth_ = 0;
  bool located_ = true;
  uint64_t steps_ = 0;
  uint64_t shown_ = 0;
  Tiny tiny_;
};

}  // namespace

class Pages::Reader {
 public:
  explicit Reader(std::string_view bytes) {
    qpdf.setSuppressWarnings(true);
    qpdf.processMemoryFile("counted", bytes.data(), bytes.size());
    pages = QPDFPageDocumentHelper(qpdf).getAllPages();
    QPDFObjectHandle form = key(qpdf.getRoot(), "/AcroForm");
    QPDFObjectHandle need = key(form, "/NeedAppearances");
    generated_fields = need.isBool() && need.getBoolValue();
  }

  QPDF qpdf;
  std::vector<QPDFPageObjectHelper> pages;
  bool generated_fields = false;
  // Read once for every page that uses them.
  std::map<QPDFObjGen, Font> fonts;
};

Pages::Pages(std::string_view bytes) {
  try {
    reader_ = std::make_unique<Reader>(bytes);
  } catch (const std::exception&) {
    reader_.reset();
  }
}

Pages::~Pages() = default;

size_t Pages::count() const { return reader_ ? reader_->pages.size() : 0; }

std::optional<Tiny> Pages::tiny(size_t index) {
  if (!reader_ || index >= reader_->pages.size()) return std::nullopt;
  // Forms are decoded once for the page: their bytes go with it.
  std::map<QPDFObjGen, std::string> contents;
  size_t content_bytes = 0;
  std::optional<Tiny> result;
  try {
    result = Walk(reader_->fonts, contents, content_bytes).page(reader_->pages[index], reader_->generated_fields);
  } catch (const Uncountable&) {
  } catch (const std::exception&) {
  }
  // What qpdf noted on the way is not wanted, and would pile up.
  (void)reader_->qpdf.getWarnings();
  return result;
}

}  // namespace platform::pdf_glyphs
