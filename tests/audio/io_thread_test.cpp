// The IO block under a whole tap run: no allocation and no lock on the IO
// thread. This program's operator new and pthread_mutex_lock count what the
// thread does while the stand-in's hook marks it inside the block.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "audio_support.h"

namespace {

thread_local bool inside_io_block = false;
std::atomic<uint64_t> io_allocations{0};
std::atomic<uint64_t> io_locks{0};

// Counts the request before serving it, so a failing one counts too. A size of 0 becomes 1 because
// malloc(0) may return null, which would be taken for exhaustion and throw.
void* counted_alloc(std::size_t n, std::size_t align) {
  if (inside_io_block) io_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n ? n : 1);
  } else if (::posix_memalign(&p, align, n ? n : 1) != 0) {
    p = nullptr;
  }
  if (!p) throw std::bad_alloc();
  return p;
}

template <class F>
F real(const char* name) {
  // RTLD_NEXT looks past this program's own definition; a plain lookup could find the wrapper
  // itself and recurse without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  static const auto next = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  if (inside_io_block) io_locks.fetch_add(1, std::memory_order_relaxed);
  return next(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  static const auto next = real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  if (inside_io_block) io_locks.fetch_add(1, std::memory_order_relaxed);
  return next(m);
}

namespace {

using namespace audio_support;

class IoThread : public Scene {};

// Gives the zeros of the next test their meaning: one new and one lock under the flag must count
// as exactly 1 and 1.
TEST_F(IoThread, TheCountersSeeWhatTheyCount) {
  io_allocations = 0;
  io_locks = 0;
  std::mutex mu;
  inside_io_block = true;
  auto* p = new int(1);
  mu.lock();
  inside_io_block = false;
  mu.unlock();
  delete p;
  EXPECT_EQ(io_allocations.load(), 1u);
  EXPECT_EQ(io_locks.load(), 1u);
}

TEST_F(IoThread, AWholeTapRunNeitherAllocatesNorLocksOnTheIOThread) {
  std::atomic<uint64_t> blocks{0};
  sa::on_io_thread([&](bool entering) {
    inside_io_block = entering;
    if (entering) blocks.fetch_add(1, std::memory_order_relaxed);
  });
  // Interleaved and per channel, layouts that change, odd sizes, empty and
  // null buffers, ten buffers, and a burst past the ring's room.
  std::vector<sa::Callback> script;
  // Three callbacks a turn make 120, and the three pushed after the loop bring the script to 123.
  for (size_t i = 0; i < 40; ++i) {
    script.push_back(sa::sine_interleaved(2, 512, i * 512));
    script.push_back(sa::sine_per_channel(i % 2 ? 2 : 10, 480, i * 480));
    script.push_back(sa::sine_interleaved(1 + i % 12, 333, i));
  }
  script.push_back({});
  script.push_back({sa::Buffer{2, {}, true, 4096}});
  script.push_back({sa::Buffer{2, std::vector<float>(600'000, 0.5f)}});
  sa::set_io_script(script);
  io_allocations = 0;
  io_locks = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  ASSERT_TRUE(sa::await_script_played());
  ASSERT_EQ(said("stop_system_tap"), "ok: null");
  const auto out = testing::internal::GetCapturedStdout();
  // The hook refers to this test's local counter, so it is removed before that goes out of scope.
  sa::on_io_thread({});
  // Shows that the flag was raised for the whole script; otherwise the two zeros below could pass
  // with nothing measured.
  EXPECT_EQ(blocks.load(), script.size());
  EXPECT_EQ(io_allocations.load(), 0u);
  EXPECT_EQ(io_locks.load(), 0u);
  EXPECT_THAT(out, ::testing::HasSubstr(std::to_string(script.size() - 1) + " IO cycles"));
}

}  // namespace
