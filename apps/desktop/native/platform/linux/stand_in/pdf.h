#pragma once
// Test controls of reading PDFs: the budget of the documents opened while a
// ScopedPdfBudget lives, in place of the program's own.
#include <memory>

#include "platform/linux/pdf_budget.h"

namespace platform::stand_in {

// Guards nest: each restores the budget that was in place when it was made.
class ScopedPdfBudget {
 public:
  explicit ScopedPdfBudget(pdf_budget::Budget budget);
  ~ScopedPdfBudget();
  ScopedPdfBudget(const ScopedPdfBudget&) = delete;
  ScopedPdfBudget& operator=(const ScopedPdfBudget&) = delete;

 private:
  std::shared_ptr<const pdf_budget::Budget> previous_;
};

}  // namespace platform::stand_in
