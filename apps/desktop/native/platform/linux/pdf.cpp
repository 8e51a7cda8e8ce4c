// PDFs on Linux: poppler reads them, qpdf makes new ones of their pages.
// qpdf 11: PointerHolder is std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4
#include "platform/pdf.h"

#include <poppler-document.h>
#include <poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace platform::pdf {

class Document {
 public:
  std::string bytes;  // poppler reads from them while the document lives
  std::unique_ptr<poppler::document> doc;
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
// and drops the rest. A read that gives this many may have met that limit:
// its part of the page is then read again as two bands, and so on.
constexpr size_t kMayBeCut = 25'000;
// What is left of a page after this many reads is not read.
constexpr int kMostReads = 64;

size_t scalars(const std::string& text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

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
// none is read twice.
class BandReader {
 public:
  BandReader(const poppler::page& page, size_t enough) : page_(page), enough_(enough) {
    const poppler::rectf box = page.page_rect();
    const auto turn = page.orientation();
    // On a page turned a quarter, the lines run down the device.
    across_ = turn == poppler::page::landscape || turn == poppler::page::seascape;
    // The page's top at the device's bottom (or right): bands go backwards.
    backwards_ = turn == poppler::page::upside_down || turn == poppler::page::landscape;
    width_ = whole_points(across_ ? box.height() : box.width());
    height_ = whole_points(across_ ? box.width() : box.height());
  }

  PageText read() {
    std::string first = text_of(poppler::rectf());
    if (scalars(first) < kMayBeCut) return {std::move(first), true};
    band(0, across_ ? width_ : height_, std::move(first));
    return {std::move(text_), whole_};
  }

 private:
  std::string text_of(const poppler::rectf& box) {
    ++reads_;
    const auto utf8 = page_.text(box).to_utf8();
    return std::string(utf8.begin(), utf8.end());
  }
  // The band from `from` to `to` on the device's axis across the lines.
  std::string band_text(int from, int to) {
    return text_of(across_ ? poppler::rectf(from, 0, to - from, height_) : poppler::rectf(0, from, width_, to - from));
  }

  // `got` is what one read of the band gave.
  void band(int from, int to, std::string got) {
    if (scalars(got) < kMayBeCut) {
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
    for (const auto& [a, b] : halves) {
      if (text_.size() >= enough_ || reads_ >= kMostReads) {
        whole_ = false;
        return;
      }
      band(a, b, band_text(a, b));
    }
  }

  // The middle of the band, or a line near it that no character sits on.
  int edge_between(int from, int to) {
    const int middle = from + (to - from) / 2;
    for (const int step : {0, -1, 1, -2, 2}) {
      const int at = middle + step;
      if (at <= from || at >= to) continue;
      if (blank(band_text(at, at))) return at;
    }
    return middle;
  }

  const poppler::page& page_;
  const size_t enough_;
  bool across_ = false;
  bool backwards_ = false;
  int width_ = 0;
  int height_ = 0;
  int reads_ = 0;
  std::string text_;
  bool whole_ = true;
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
  return d;
}

bool locked(const Document& doc) { return doc.doc->is_locked(); }

uint64_t pages(const Document& doc) {
  const int n = doc.doc->pages();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::optional<PageText> page_text(const Document& doc, uint64_t index, size_t enough) {
  std::unique_ptr<poppler::page> page(doc.doc->create_page(static_cast<int>(index)));
  if (!page) return std::nullopt;
  return BandReader(*page, enough).read();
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

}  // namespace platform::pdf
