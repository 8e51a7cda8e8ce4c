// PDFs as the program reads and makes them: through their module, opened at
// the first PDF. Without it, no document opens and no merge is made;
// `available` tells the callers why.
#include "platform/linux/modules.h"
#include "platform/linux/pdf_module.h"

namespace platform::pdf {
namespace {

const pdf_module::Table* module() {
  static const pdf_module::Table* const table =
      modules::table<pdf_module::Table>(pdf_module::kFile, pdf_module::kEntry);
  return table;
}

}  // namespace

bool available() { return module() != nullptr; }

std::shared_ptr<Document> open(std::string bytes) { return available() ? module()->open(std::move(bytes)) : nullptr; }

// A document or a merge comes only from the module: it is loaded here.
bool locked(const Document& doc) { return module()->locked(doc); }
uint64_t pages(const Document& doc) { return module()->pages(doc); }
bool spent(const Document& doc) { return module()->spent(doc); }
std::optional<PageText> page_text(const Document& doc, uint64_t index, size_t enough) {
  return module()->page_text(doc, index, enough);
}

std::shared_ptr<Merge> new_merge() { return available() ? module()->new_merge() : nullptr; }

velk::Result<void> append(Merge& merge, std::string bytes, Refusal& why) {
  return module()->append(merge, std::move(bytes), why);
}
uint64_t page_count(const Merge& merge) { return module()->page_count(merge); }
velk::Result<std::string> write(Merge& merge) { return module()->write(merge); }

}  // namespace platform::pdf
