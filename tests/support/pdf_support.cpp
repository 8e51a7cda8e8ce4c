// qpdf 11's headers keep a vector of a type they have not finished declaring,
// which clang refuses in C++20: this file is built as C++17 (tests/CMakeLists.txt).
#define POINTERHOLDER_TRANSITION 4
#include "pdf_support.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace pdf_support {

void lock_pdf(const std::filesystem::path& from, const std::filesystem::path& to) {
  QPDF pdf;
  pdf.processFile(from.c_str());
  QPDFWriter w(pdf, to.c_str());
  w.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
}

int page_count(const std::filesystem::path& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  return static_cast<int>(pdf.getAllPages().size());
}

}  // namespace pdf_support
