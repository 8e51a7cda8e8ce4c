// The module's entry; pdf.cpp does the work.
#include "platform/linux/pdf_module.h"
#include "platform/linux/modules.h"

VELK_MODULE_ENTRY const platform::pdf_module::Table* velk_pdf_module() {
  namespace pdf = platform::pdf;
  // Filled by position in the order of Table's fields; `locked` and `spent` share a signature, so
  // swapping those two would still compile and answer wrongly.
  static const platform::pdf_module::Table table{&pdf::open,       &pdf::locked,    &pdf::pages,
                                                 &pdf::page_text,  &pdf::new_merge, &pdf::append,
                                                 &pdf::page_count, &pdf::write,     &pdf::spent};
  return &table;
}
