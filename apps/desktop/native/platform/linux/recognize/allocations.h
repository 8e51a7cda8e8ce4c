#pragma once
// Whether memory ran out in velk-recognize (allocations.cpp).

namespace velk_recognize {

// Whether any allocation of the process has failed so far.
bool an_allocation_failed();

}  // namespace velk_recognize
