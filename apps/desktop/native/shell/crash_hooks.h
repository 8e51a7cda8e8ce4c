#pragma once
// The panic hooks' state, which the test controls in stand_in/crash.h put back.
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

#include "toolkit/runtime.h"

namespace crash {

inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
inline constexpr size_t kSignalCount = std::size(kFatalSignals);
inline constexpr size_t kPathMax = 4096;

// What the hooks need. Everything the signal handler reads is prepared here
// beforehand, in fixed buffers, since a handler may not allocate.
struct Hooks {
  std::mutex mu;
  bool installed = false;
  std::filesystem::path folder;

  std::function<void(const std::string&)> previous_panic;
  tk::PanicHook previous_job;
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous_signal[kSignalCount] = {};

  // For the signal handler: the folder, the temporary name and the record's
  // name, NUL-terminated; `ready` says they may be read.
  char folder_c[kPathMax] = {};
  char temp_c[kPathMax] = {};
  char record_c[kPathMax] = {};
  char process_name[16] = {};
  std::atomic<bool> ready{false};
};

// Never destroyed: a panic may come while statics are being torn down.
Hooks& hooks();

// Set by the terminate hook so that the abort that follows it does not
// replace the record with a poorer one; set by the signal handler so that
// one thread writes.
extern std::atomic<bool> g_fatal_recorded;
extern std::atomic<bool> g_signal_writing;

}  // namespace crash
