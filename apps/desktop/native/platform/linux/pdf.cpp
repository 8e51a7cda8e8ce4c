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

#include <exception>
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

}  // namespace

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

std::optional<std::string> page_text(const Document& doc, uint64_t index) {
  std::unique_ptr<poppler::page> page(doc.doc->create_page(static_cast<int>(index)));
  if (!page) return std::nullopt;
  const auto utf8 = page->text().to_utf8();
  return std::string(utf8.begin(), utf8.end());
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
