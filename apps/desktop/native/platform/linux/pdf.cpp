// PDFs on Linux: poppler reads them, qpdf makes new ones of their pages.
// qpdf 11: PointerHolder is std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4
#include "platform/pdf.h"

#include "platform/linux/pdf_budget.h"
#include "platform/linux/pdf_glyphs.h"

#include <poppler-document.h>
#include <poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

pdf_budget::Slot& pdf_budget::slot() {
  static auto* const slot = new Slot;
  return *slot;
}

namespace pdf {

namespace {

// The reads of one document and what they have taken, against its budget.
class Spending {
 public:
  explicit Spending(pdf_budget::Budget budget) : budget_(std::move(budget)) {}

  // What one reading of a page takes, from its making to its end: the
  // processor time of the count of what it draws as well as of its reads.
  class Page {
   public:
    explicit Page(Spending& of) : of_(of), began_(of.now()) {}
    ~Page() { of_.cpu_ += of_.now() - began_; }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Whether another read may begin; if so, it is counted as begun.
    bool read() {
      if (of_.reads_ >= of_.budget_.reads || of_.cpu_ + (of_.now() - began_) >= of_.budget_.cpu) {
        of_.out_ = true;
        return false;
      }
      ++of_.reads_;
      if (of_.budget_.on_read) of_.budget_.on_read();
      return true;
    }

   private:
    Spending& of_;
    const std::chrono::nanoseconds began_;
  };

  // Whether the budget is spent: no read begins any more.
  bool out() const { return out_ || reads_ >= budget_.reads || cpu_ >= budget_.cpu; }

 private:
  std::chrono::nanoseconds now() const {
    if (budget_.cpu_time) return budget_.cpu_time();
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  const pdf_budget::Budget budget_;
  uint32_t reads_ = 0;
  std::chrono::nanoseconds cpu_{0};
  bool out_ = false;
};

pdf_budget::Budget budget_for_new() {
  auto& slot = pdf_budget::slot();
  std::lock_guard lock(slot.mu);
  return slot.current ? *slot.current : pdf_budget::Budget{};
}

}  // namespace

class Document {
 public:
  std::string bytes;  // poppler and qpdf read from them while the document lives
  std::unique_ptr<poppler::document> doc;
  // What each page draws, to tell a read poppler cut from a short one.
  std::unique_ptr<pdf_glyphs::Pages> drawn;
  // Reading a page does not change the document, but spends its budget.
  mutable Spending spending{budget_for_new()};
};

class Merge {
 public:
  Merge() { out.emptyPDF(); }
  // qpdf reads a source lazily from its bytes: both stay until written.
  std::vector<std::unique_ptr<std::string>> buffers;
  std::vector<std::unique_ptr<QPDF>> sources;
  QPDF out;
  uint64_t count = 0;
};

namespace {

// poppler's own chatter stays off standard error.
void quiet(const std::string&, void*) {}

// One read of poppler keeps at most 50,000 characters smaller than 3 points
// (pdf_glyphs::kMostKept) and drops the rest, counting each copy of a
// character drawn over itself though it gives the copies back once. A part
// of the page that draws more of them is read again as two bands, and so on.
// What is left of a page after this many reads is not read.
constexpr int kMostReads = 64;

// A length of the page in whole points, as poppler's bands take it; a box
// that names no sane size is taken as one point.
int whole_points(double length) {
  if (!(length >= 1)) return 1;
  return static_cast<int>(std::ceil(std::min(length, 1e6)));
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// A page read in bands across its lines, from its top. poppler reads a band
// of whole points of its device, both edges included, and turns a page as its
// rotation says; a band's edge goes where no character sits on it, so that
// none is read twice. `drawn` is what the page draws; without it no read of
// the page is vouched for, and bands would vouch for none either. Each read
// first asks `spending` whether one may begin.
class BandReader {
 public:
  BandReader(const poppler::page& page, size_t enough, std::optional<pdf_glyphs::Tiny> drawn, Spending::Page& spending)
      : page_(page),
        enough_(enough),
        drawn_(std::move(drawn)),
        spending_(spending),
        whole_(drawn_.has_value() && !drawn_->merged) {
    const poppler::rectf box = page.page_rect();
    const auto turn = page.orientation();
    // On a page turned a quarter, the lines run down the device.
    across_ = turn == poppler::page::landscape || turn == poppler::page::seascape;
    // The page's top at the device's bottom (or right): bands go backwards.
    backwards_ = turn == poppler::page::upside_down || turn == poppler::page::landscape;
    width_ = whole_points(across_ ? box.height() : box.width());
    height_ = whole_points(across_ ? box.width() : box.height());
    // The crop box's bottom and top on the page's own y axis, across its lines.
    bottom_ = box.top();
    top_ = box.bottom();
  }

  PageText read() {
    std::optional<std::string> first = text_of(poppler::rectf());
    if (!first) return {"", false, false};
    // No band holds fewer than the characters that may be anywhere.
    if (!may_be_cut(bottom_, top_) || drawn_->anywhere > pdf_glyphs::kMostKept) {
      whole_ = whole_ && !may_be_cut(bottom_, top_);
      return {std::move(*first), whole_};
    }
    band(0, across_ ? width_ : height_, std::move(*first));
    return {std::move(text_), whole_};
  }

 private:
  // Nothing when the budget allows no more reads.
  std::optional<std::string> text_of(const poppler::rectf& box) {
    if (!spending_.read()) return std::nullopt;
    ++reads_;
    const auto utf8 = page_.text(box).to_utf8();
    return std::string(utf8.begin(), utf8.end());
  }
  // The band from `from` to `to` on the device's axis across the lines.
  std::optional<std::string> band_text(int from, int to) {
    return text_of(across_ ? poppler::rectf(from, 0, to - from, height_) : poppler::rectf(0, from, width_, to - from));
  }

  // Whether poppler may have dropped characters of a read of the page
  // between heights `low` and `high`. A page not counted is not banded.
  bool may_be_cut(double low, double high) const {
    return drawn_ && drawn_->between(low, high) > pdf_glyphs::kMostKept;
  }

  // The heights of the page's y axis that the band from `from` to `to`
  // holds: a band of the device from its top holds the y axis from its top
  // down, but backwards from its bottom up.
  std::pair<double, double> heights(int from, int to) const {
    return backwards_ ? std::pair<double, double>(bottom_ + from, bottom_ + to)
                      : std::pair<double, double>(top_ - to, top_ - from);
  }
  // The tiny characters the band holds that have a place.
  uint64_t placed(int from, int to) const {
    const auto [low, high] = heights(from, to);
    return drawn_->between(low, high) - drawn_->anywhere;
  }

  // `got` is what one read of the band gave.
  void band(int from, int to, std::string got) {
    const auto [low, high] = heights(from, to);
    if (!may_be_cut(low, high)) {
      text_ += got;
      return;
    }
    // One line of text sits on one baseline, which no band splits.
    const bool one_line = got.find('\n') >= got.find_last_not_of(" \t\n\r\f\v");
    if (one_line || to - from < 2 || reads_ >= kMostReads) {
      text_ += got;
      whole_ = false;
      return;
    }
    const int edge = edge_between(from, to);
    std::pair<int, int> halves[] = {{from, edge}, {edge, to}};
    if (backwards_) std::swap(halves[0], halves[1]);
    bool first = true;
    for (const auto& [a, b] : halves) {
      std::optional<std::string> half;
      if (text_.size() < enough_ && reads_ < kMostReads) half = band_text(a, b);
      if (!half) {
        // What the band gave is kept where none of it is had yet.
        if (first && text_.size() < enough_) text_ += got;
        whole_ = false;
        return;
      }
      band(a, b, std::move(*half));
      first = false;
    }
  }

  // The middle of the band, or a line near it that no character sits on. The
  // middle is that of what the band draws, where that is known: its halves
  // then hold about as much each.
  int edge_between(int from, int to) {
    int middle = from + (to - from) / 2;
    if (drawn_) {
      const uint64_t all = placed(from, to);
      int low = from + 1, high = to - 1;
      while (low < high) {
        const int at = low + (high - low) / 2;
        if (placed(from, at) * 2 >= all) {
          high = at;
        } else {
          low = at + 1;
        }
      }
      middle = low;
    }
    for (const int step : {0, -1, 1, -2, 2}) {
      const int at = middle + step;
      if (at <= from || at >= to) continue;
      const std::optional<std::string> row = band_text(at, at);
      // Out of budget: the band is not read either.
      if (!row) break;
      if (blank(*row)) return at;
    }
    return middle;
  }

  const poppler::page& page_;
  const size_t enough_;
  const std::optional<pdf_glyphs::Tiny> drawn_;
  Spending::Page& spending_;
  bool whole_ = true;
  double bottom_ = 0;
  double top_ = 0;
  bool across_ = false;
  bool backwards_ = false;
  int width_ = 0;
  int height_ = 0;
  int reads_ = 0;
  std::string text_;
};

}  // namespace

bool available() { return true; }

std::shared_ptr<Document> open(std::string bytes) {
  static const bool silenced = (poppler::set_debug_error_function(quiet, nullptr), true);
  (void)silenced;
  auto d = std::make_shared<Document>();
  d->bytes = std::move(bytes);
  d->doc.reset(poppler::document::load_from_raw_data(d->bytes.data(), static_cast<int>(d->bytes.size())));
  if (!d->doc) return nullptr;
  if (!d->doc->is_locked()) d->drawn = std::make_unique<pdf_glyphs::Pages>(d->bytes);
  return d;
}

bool locked(const Document& doc) { return doc.doc->is_locked(); }

bool spent(const Document& doc) { return doc.spending.out(); }

uint64_t pages(const Document& doc) {
  const int n = doc.doc->pages();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::optional<PageText> page_text(const Document& doc, uint64_t index, size_t enough) {
  Spending::Page spending(doc.spending);
  std::unique_ptr<poppler::page> page(doc.doc->create_page(static_cast<int>(index)));
  if (!page) return std::nullopt;
  // Counted only where qpdf finds the pages poppler does.
  std::optional<pdf_glyphs::Tiny> drawn;
  if (doc.drawn && doc.drawn->count() == pages(doc)) drawn = doc.drawn->tiny(index);
  return BandReader(*page, enough, std::move(drawn), spending).read();
}

std::shared_ptr<Merge> new_merge() { return std::make_shared<Merge>(); }

velk::Result<void> append(Merge& merge, std::string bytes, Refusal& why) {
  auto buffer = std::make_unique<std::string>(std::move(bytes));
  auto src = std::make_unique<QPDF>();
  src->setSuppressWarnings(true);
  try {
    src->processMemoryFile("source", buffer->data(), buffer->size());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*src).getAllPages();
    QPDFPageDocumentHelper into(merge.out);
    for (auto& page : pages) {
      into.addPage(page, false);
      ++merge.count;
    }
  } catch (const QPDFExc& e) {
    why = e.getErrorCode() == qpdf_e_password ? Refusal::Locked : Refusal::NotPdf;
    return velk::Err{e.what()};
  } catch (const std::exception& e) {
    why = Refusal::NotPdf;
    return velk::Err{e.what()};
  }
  merge.buffers.push_back(std::move(buffer));
  merge.sources.push_back(std::move(src));
  return velk::ok();
}

uint64_t page_count(const Merge& merge) { return merge.count; }

velk::Result<std::string> write(Merge& merge) {
  try {
    QPDFWriter w(merge.out);
    w.setOutputMemory();
    w.write();
    auto buffer = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& e) {
    return velk::Err{e.what()};
  }
}

}  // namespace pdf
}  // namespace platform
