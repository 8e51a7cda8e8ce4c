#pragma once
// PDF documents: opened from their bytes, read page by page, and new ones
// made of the pages of others, written once to bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace platform::pdf {

class Document;
class Merge;

// Whether PDFs can be read and made here: false when the library that does it
// cannot be loaded.
bool available();

// The bytes as a document; nothing when they are no PDF it can open. A
// document that needs a password opens, locked.
std::shared_ptr<Document> open(std::string bytes);
bool locked(const Document& doc);
uint64_t pages(const Document& doc);
// The reads of one document share a budget of reads and processor time. A
// read of a page cannot be stopped once begun, so the budget is looked at
// before each: once it is spent, no page is read further, and `spent` says so.
bool spent(const Document& doc);

struct PageText {
  std::string text;
  bool whole = true;  // false: the page holds text that `text` lacks
  // false: the budget was spent before any read of the page began, so the
  // page was not read at all (`text` empty, `whole` false).
  bool begun = true;
};
// The text of page `index`; nothing when the page is missing. Reading stops
// once `enough` bytes are had, or the document's budget is spent, the page
// then not read whole.
std::optional<PageText> page_text(const Document& doc, uint64_t index, size_t enough);

enum class Refusal { NotPdf, Locked };

std::shared_ptr<Merge> new_merge();
// Adds every page of the PDF in `bytes` after those already added; the
// error says why it could not, and `why` which refusal that is.
velk::Result<void> append(Merge& merge, std::string bytes, Refusal& why);
uint64_t page_count(const Merge& merge);
// The merged document's bytes, or the reason it could not be made.
velk::Result<std::string> write(Merge& merge);

}  // namespace platform::pdf
