// malloc, calloc and realloc for the whole process (the C library lets a
// program replace them), each the C library's own, noting whether one ever
// failed. Tesseract and Leptonica answer a failed allocation by reading less
// (an empty page, a line dropped): under the memory limit that would pass for
// a picture with less text. A recognition during which one failed is no
// answer.
//
// Under AddressSanitizer, whose own allocator ends the process when memory
// runs out, they are left as they are; there the process keeps no stacks of
// its allocations and a small quarantine of freed ones, which would otherwise
// grow with the minutes Tesseract may take (some 600 MiB of them in half a
// minute of noise) and count against the memory limit (main.cpp).
#include "platform/linux/recognize/allocations.h"

#include <atomic>
#include <cstddef>

namespace velk_recognize {
namespace {

std::atomic<bool> failed{false};

}  // namespace

bool an_allocation_failed() { return failed.load(std::memory_order_relaxed); }

}  // namespace velk_recognize

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_RECOGNIZE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELK_RECOGNIZE_ASAN 1
#endif

#ifdef VELK_RECOGNIZE_ASAN
extern "C" const char* __asan_default_options() { return "malloc_context_size=0:quarantine_size_mb=16"; }
#else
extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

namespace {

void* noted(void* block, bool asked) {
  if (!block && asked) velk_recognize::failed.store(true, std::memory_order_relaxed);
  return block;
}

}  // namespace

void* malloc(size_t size) noexcept { return noted(__libc_malloc(size), size != 0); }
void* calloc(size_t count, size_t size) noexcept { return noted(__libc_calloc(count, size), count != 0 && size != 0); }
void* realloc(void* block, size_t size) noexcept { return noted(__libc_realloc(block, size), size != 0); }

}  // extern "C"
#endif
