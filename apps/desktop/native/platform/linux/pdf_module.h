#pragma once
// The module of PDFs: poppler reads them, qpdf makes them.
#include "platform/pdf.h"

namespace platform::pdf_module {

inline constexpr const char* kFile = "libvelk_pdf.so";
inline constexpr const char* kEntry = "velk_pdf_module";

struct Table {
  decltype(&pdf::open) open;
  decltype(&pdf::locked) locked;
  decltype(&pdf::pages) pages;
  decltype(&pdf::page_text) page_text;
  decltype(&pdf::new_merge) new_merge;
  decltype(&pdf::append) append;
  decltype(&pdf::page_count) page_count;
  decltype(&pdf::write) write;
  decltype(&pdf::spent) spent;
};

}  // namespace platform::pdf_module
