/*
 * Swaps the shared PDF budget for the guard's own and later puts the old one back.
 */
#include "platform/linux/stand_in/pdf.h"

#include <mutex>
#include <utility>

namespace platform::stand_in {

ScopedPdfBudget::ScopedPdfBudget(pdf_budget::Budget budget) {
  auto& slot = pdf_budget::slot();
  std::lock_guard lock(slot.mu);
  previous_ = std::exchange(slot.current, std::make_shared<const pdf_budget::Budget>(std::move(budget)));
}

// Guards must end in reverse order, or an inner budget comes back.
ScopedPdfBudget::~ScopedPdfBudget() {
  auto& slot = pdf_budget::slot();
  std::lock_guard lock(slot.mu);
  slot.current = std::move(previous_);
}

}  // namespace platform::stand_in
