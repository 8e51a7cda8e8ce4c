#pragma once
// What the poppler reads of one document may take together, and the seam
// through which tests give documents another budget. The program leaves the
// seam empty; the test controls in stand_in/pdf.h fill it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::pdf_budget {

// A read of a page by poppler cannot be stopped once begun, so the budget is
// looked at before each: the reads stop at most one read past it.
struct Budget {
  // A document of ordinary pages is read once a page, and its text is had
  // long before this many.
  uint32_t reads = 1'000;
  // Reading a page takes 30 s at most: this leaves room for the one read
  // that passes the budget (the costliest seen, one pass over 100 MB of
  // text, takes 3 to 5 s) and for opening the document.
  std::chrono::nanoseconds cpu = std::chrono::seconds(20);
  // The processor time the calling thread has taken; its own clock when empty.
  std::function<std::chrono::nanoseconds()> cpu_time;
  // Told just before each read begins.
  std::function<void()> on_read;
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<const Budget> current;  // empty: the program's own
};

// Never destroyed: a read may still be under way at exit.
Slot& slot();

}  // namespace platform::pdf_budget
