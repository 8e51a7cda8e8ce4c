#include "shell/crash.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "common/helpers.h"
#include "shell/crash_hooks.h"
#include "toolkit/runtime.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/text.h"

namespace crash {

Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

std::atomic<bool> g_fatal_recorded{false};
std::atomic<bool> g_signal_writing{false};

namespace {

namespace fs = std::filesystem;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

std::atomic<uint64_t> g_taken_counter{0};

uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Linux names every thread after the process unless it is told otherwise:
// such a thread counts as unnamed. The main thread is "main".
std::string thread_name() {
  if (is_main_thread()) return "main";
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0') return "unnamed";
  if (std::strncmp(name, hooks().process_name, sizeof name) == 0) return "unnamed";
  return velk::text::utf8_lossy(name);
}

std::optional<fs::path> current_folder() {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  if (!h.installed || h.folder.empty()) return std::nullopt;
  return h.folder;
}

// Writes the record whole, mode 0600 whatever was there. Every failure is
// ignored.
void write_whole(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)velk::replace_file(folder / kRecordName, text, {.mode = 0600, .keep_mode = false});
}

void record(std::string message, std::string location) {
  auto folder = current_folder();
  if (!folder) return;
  PanicRecord r{std::move(message), std::move(location), thread_name(), now_ms()};
  write_whole(*folder, record_text(r));
}

// The hooks.

void on_toolkit_panic(const std::string& message) {
  // tk::panic says nothing of where it was called from.
  g_fatal_recorded = true;
  record(message, "");
  std::function<void(const std::string&)> previous;
  {
    auto& h = hooks();
    std::lock_guard lock(h.mu);
    previous = h.previous_panic;
  }
  if (previous) previous(message);
}

void on_job_panic(const tk::Panic& panic) {
  record(panic.message.value_or(""), panic.location);
  tk::PanicHook previous;
  {
    auto& h = hooks();
    std::lock_guard lock(h.mu);
    previous = h.previous_job;
  }
  if (previous) previous(panic);
}

void on_terminate() {
  g_fatal_recorded = true;
  std::string message;
  try {
    message = velk::exception_text(std::current_exception()).value_or("");
  } catch (...) {
  }
  try {
    record(std::move(message), "");
  } catch (...) {
  }
  std::terminate_handler previous = hooks().previous_terminate;
  if (previous) previous();
  std::abort();
}

// Signal-safe helpers: no allocation, no locks, no stdio.

struct Buffer {
  char data[2048];
  size_t size = 0;
  void put(const char* s) {
    while (*s && size < sizeof data) data[size++] = *s++;
  }
  void put_char(char c) {
    if (size < sizeof data) data[size++] = c;
  }
  void put_number(uint64_t n) {
    char digits[24];
    size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (k > 0) put_char(digits[--k]);
  }
  // A JSON string of printable ASCII; anything else becomes "?".
  void put_json(const char* s) {
    put_char('"');
    for (; *s; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\') {
        put_char('\\');
        put_char(static_cast<char>(c));
      } else {
        put_char(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
      }
    }
    put_char('"');
  }
};

void make_folders(const char* folder) {
  static char path[kPathMax];
  size_t n = 0;
  for (; folder[n] && n + 1 < sizeof path; ++n) {
    path[n] = folder[n];
    if (folder[n] == '/' && n > 0) {
      path[n] = '\0';
      ::mkdir(path, 0700);
      path[n] = '/';
    }
  }
  path[n] = '\0';
  ::mkdir(path, 0700);
}

void write_from_signal(int sig) {
  auto& h = hooks();
  if (!h.ready.load() || g_fatal_recorded.exchange(true) || g_signal_writing.exchange(true)) return;

  char name[16] = {};
  const char* thread = "unnamed";
  if (is_main_thread()) {
    thread = "main";
  } else if (::prctl(PR_GET_NAME, name) == 0 && name[0] && std::strncmp(name, h.process_name, sizeof name) != 0) {
    thread = name;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t at =
      ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;

  Buffer b;
  b.put("{\"message\":\"fatal signal ");
  b.put(signal_name(sig));
  b.put("\",\"location\":\"\",\"thread\":");
  b.put_json(thread);
  b.put(",\"at\":");
  b.put_number(at);
  b.put_char('}');

  make_folders(h.folder_c);
  (void)velk::replace_file_from_signal(h.temp_c, h.record_c, b.data, b.size);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  write_from_signal(sig);
  auto& h = hooks();
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& previous = h.previous_signal[i];
    ::sigaction(sig, &previous, nullptr);
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
    } else {
      // Delivered again once this handler returns (a fault simply recurs).
      ::raise(sig);
    }
  }
  errno = saved_errno;
}

// Alternate signal stacks. A stack overflow faults on the thread's own
// exhausted stack; SA_ONSTACK runs the handler elsewhere only when the thread
// has an alternate stack, and threads do not inherit one.

struct AltStack {
  void* base = nullptr;
  size_t size = 0;
};

constexpr size_t kAltStackBytes = 64 * 1024;

// Gives the calling thread an alternate stack unless it has one already
// (the sanitizers set their own); answers what to free, or nothing.
AltStack add_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return {};
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t size = kAltStackBytes;
  if (const long least = ::sysconf(_SC_MINSIGSTKSZ); least > 0) size = std::max(size, static_cast<size_t>(least) * 4);
  size = (size + guard - 1) / guard * guard;
  void* base = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return {};
  // A handler that overruns its own stack faults on the guard instead of
  // writing over whatever lies below.
  ::mprotect(base, guard, PROT_NONE);
  stack_t alt{};
  alt.ss_sp = static_cast<char*>(base) + guard;
  alt.ss_size = size;
  if (::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(base, size + guard);
    return {};
  }
  return {base, size + guard};
}

void remove_alt_stack(const AltStack& stack) {
  if (!stack.base) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack.base, stack.size);
}

struct ThreadStart {
  void* (*start)(void*);
  void* arg;
};

[[maybe_unused]] void* start_with_alt_stack(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  // Also on pthread_exit, which unwinds.
  struct Guard {
    AltStack stack = add_alt_stack();
    ~Guard() { remove_alt_stack(stack); }
  } guard;
  return start.start(start.arg);
}

void copy_c(char (&to)[kPathMax], const std::string& from) {
  const size_t n = std::min(from.size(), kPathMax - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void prepare_signal_buffers(Hooks& h) {
  h.ready = false;
  const std::string folder = h.folder.string();
  const std::string temp = (h.folder / fmt::format(".{}.{}.signal.tmp", kRecordName, ::getpid())).string();
  const std::string record = (h.folder / kRecordName).string();
  if (temp.size() >= kPathMax) return;  // too long to write from a handler
  copy_c(h.folder_c, folder);
  copy_c(h.temp_c, temp);
  copy_c(h.record_c, record);
  h.ready = true;
}

// Reading files that others may have put there: regular files only, never
// following a link, never waiting on a FIFO.
velk::Fd open_regular(int dir, const char* name) {
  velk::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return velk::Fd();
  return fd;
}

// Up to `max` bytes from the start; nothing when reading fails.
std::optional<std::string> read_start(int fd, size_t max) {
  std::string data(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, data.data() + got, max - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

bool header_names(int fd, std::string_view bundle_id) {
  auto header = read_start(fd, kHeaderBytes);
  if (!header) return false;
  // A character cut by the byte limit is not the file's fault.
  std::string_view whole = *header;
  if (header->size() == kHeaderBytes) whole = velk::text::without_cut_tail(whole);
  if (velk::text::utf8_lossy(whole) != whole) return false;
  std::string compact;
  compact.reserve(whole.size());
  for (char c : whole)
    if (c != ' ') compact.push_back(c);
  return compact.find(fmt::format("\"bundleID\":\"{}\"", bundle_id)) != std::string::npos;
}

}  // namespace

std::string record_text(const PanicRecord& record) {
  const std::string message = velk::text::utf8_lossy(record.message);
  tk::Json j = tk::Json::object();
  j["message"] = std::string(velk::text::first_scalars(message, kMessageLength));
  j["location"] = record.location;
  j["thread"] = record.thread;
  j["at"] = record.at;
  return tk::to_text(j);
}

void use_alt_stack() {
  // Kept for the thread's whole life: the main thread's until the process ends.
  thread_local bool added = false;
  if (added) return;
  added = true;
  (void)add_alt_stack();
}

void install_panic_hook(const fs::path& app_data) {
  use_alt_stack();
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  h.folder = app_data;
  prepare_signal_buffers(h);
  if (h.installed) return;
  h.installed = true;

  char name[16] = {};
  std::ifstream("/proc/self/comm").getline(name, sizeof name);
  std::memcpy(h.process_name, name, sizeof name);

  h.previous_panic = tk::set_panic_hook(on_toolkit_panic);
  h.previous_job = tk::set_job_panic_hook(on_job_panic);
  h.previous_terminate = std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &action, &h.previous_signal[i]);
}

namespace {

// The record's whole text; nothing when it cannot be read, is longer than
// the cap (a cut record is not JSON) or is not UTF-8.
std::optional<std::string> read_record(const fs::path& path) {
  const velk::Fd fd = open_regular(AT_FDCWD, path.c_str());
  if (!fd.ok()) return std::nullopt;
  auto text = read_start(fd.get(), kRecordBytes + 1);
  if (!text || text->size() > kRecordBytes || velk::text::utf8_lossy(*text) != *text) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> take_panic(const fs::path& app_data) {
  // Moved out of the way first: a second take, or a panic writing a new
  // record meanwhile, cannot meet the same file.
  const fs::path record = app_data / kRecordName;
  const fs::path taken = app_data / fmt::format(".{}.{}.{}.taken", kRecordName, ::getpid(), g_taken_counter++);
  if (::rename(record.c_str(), taken.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    // A record that cannot be moved cannot be deleted either (a read-only
    // folder): it is answered where it is, and again next time.
    return read_record(record);
  }

  std::optional<std::string> text = read_record(taken);
  if (!text) {
    // Left for the next look, unless a newer record took its place.
    if (::renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, record.c_str(), RENAME_NOREPLACE) != 0) ::unlink(taken.c_str());
    return std::nullopt;
  }
  ::unlink(taken.c_str());
  return text;
}

bool is_velks(const fs::path& path, std::string_view bundle_id) {
  const velk::Fd fd = open_regular(AT_FDCWD, path.c_str());
  return fd.ok() && header_names(fd.get(), bundle_id);
}

std::vector<std::string> reports_since(std::string_view bundle_id, uint64_t since_ms) {
  auto home = actions::home();
  if (!home.ok()) return {};
  const fs::path folder = fs::path(home.value()) / "Library" / "Logs" / "DiagnosticReports";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  const int dir_fd = ::dirfd(dir);

  struct Candidate {
    std::string name;
    uint64_t modified;
  };
  std::vector<Candidate> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 4 || !name.ends_with(".ips")) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    const uint64_t modified =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    if (modified > since_ms) candidates.push_back({std::string(name), modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });

  std::vector<std::string> reports;
  size_t counted = 0;
  for (const auto& c : candidates) {
    if (counted == kMaxReports) break;
    const velk::Fd fd = open_regular(dir_fd, c.name.c_str());
    if (!fd.ok()) continue;
    if (header_names(fd.get(), bundle_id)) {
      ++counted;
      if (auto text = read_start(fd.get(), kReportBytes)) {
        std::string_view kept = *text;
        if (text->size() == kReportBytes) kept = velk::text::without_cut_tail(kept);
        reports.push_back(velk::text::utf8_lossy(kept));
      }
    }
  }
  ::closedir(dir);
  return reports;
}

std::optional<std::string> crash_panic_take(tk::App& app) {
  auto folder = app.app_data_dir();
  return folder ? take_panic(*folder) : std::nullopt;
}

tk::Json crash_reports(tk::App& app, uint64_t since_ms) {
  return tk::Json(reports_since(app.context().identifier, since_ms));
}

}  // namespace crash

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELK_SANITIZED 1
#endif

// Every thread started in this process, by the program or by a library it
// uses, begins with an alternate signal stack: the program's own threads are
// started in many places, and a library's thread can overflow as well. The
// sanitizers start threads through a pthread_create of their own and give
// each thread its alternate stack themselves.
#ifndef VELK_SANITIZED
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (!real) return EAGAIN;
  auto* wrapped = new (std::nothrow) crash::ThreadStart{start, arg};
  if (!wrapped) return real(thread, attr, start, arg);
  const int rc = real(thread, attr, crash::start_with_alt_stack, wrapped);
  if (rc != 0) delete wrapped;
  return rc;
}
#endif
