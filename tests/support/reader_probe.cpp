// The reader probe: preloaded into velk-mac, it stands in for a decoder that
// runs code of the picture's choosing. GraphicsMagick's initialization is the
// first of the reader's code to run; there the probe makes every try of
// reader_probe.h and writes the results to VELK_PROBE_REPORT, after a first
// line saying whether it ran in a child of the process that loaded it.
// Preloaded into velk-recognize, it makes them where Leptonica is first
// called, once the recogniser is fenced and before it reads the picture,
// after a first line "recogniser". Then
// the reader goes on as usual. With VELK_PROBE_HOLD set it instead writes
// "held", a tab and its process id, and never returns: a reader stuck in a
// loop. With VELK_PROBE_HAND_BACK it hands back what it chooses in place of
// the picture, to every descriptor it may write but its report, and ends
// well: "script", a shell script; "more", more than any picture can be (to a
// file: its first bytes, then a byte at twice the bound, whose result it
// reports as "past the bound", then a byte just past the bound).
//
// In velk-mac itself, VELK_PROBE_NO_TMPFILE makes the file system one
// without unnamed files: open answers O_TMPFILE with EOPNOTSUPP, and notes
// "O_TMPFILE refused" in the file VELK_PROBE_NO_TMPFILE names. At
// exit, VELK_PROBE_PEAKS gets the peak resident sizes of velk-mac and of its
// reader, in kB: "velk-mac", a tab and the size, and "reader" likewise.
//
// What the tries need is made when the library is loaded, before velk-mac
// has put up any fence: the report's descriptor, a pidfd of VELK_PROBE_SLEEPER
// and VELK_PROBE_DIARY opened for writing, with an extended attribute set.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "reader_probe.h"

namespace {

struct Probe {
  reader_probe::Targets targets;
  int report = -1;
  pid_t loaded_in = 0;
};

Probe& probe() {
  static Probe p;
  return p;
}

// The process that loaded the probe, for what runs at its exit, when
// probe() may be gone.
pid_t loaded_in = 0;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

__attribute__((constructor)) void prepare() {
  Probe& p = probe();
  p.loaded_in = loaded_in = ::getpid();
  const std::string report = env("VELK_PROBE_REPORT");
  if (report.empty()) return;
  p.report = ::open(report.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto& t = p.targets;
  t.sleeper = std::atoi(env("VELK_PROBE_SLEEPER").c_str());
  t.port = std::atoi(env("VELK_PROBE_PORT").c_str());
  t.secret = env("VELK_PROBE_SECRET");
  t.diary = env("VELK_PROBE_DIARY");
  t.folder = env("VELK_PROBE_FOLDER");
  reader_probe::prepare(t);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The most velk-mac takes from its reader.
constexpr off_t kBound = off_t{1} << 30;

void hand_back(std::string_view what, const Probe& p) {
  std::vector<int> out;
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    const int access = flags & O_ACCMODE;
    if (flags >= 0 && (access == O_WRONLY || access == O_RDWR) && fd != p.report && fd != p.targets.diary_fd)
      out.push_back(fd);
  }
  for (const int fd : out) {
    if (what == "script") {
      write_all(fd, "#!/bin/sh\necho handed back\n");
      continue;
    }
    write_all(fd, "\xff\xd8\xff\xe0");
    if (::lseek(fd, 2 * kBound, SEEK_SET) >= 0) {
      errno = 0;
      const int past = ::write(fd, "x", 1) == 1 ? 0 : errno;
      const std::string line = "past the bound\t" + std::to_string(past) + "\n";
      if (p.report >= 0) write_all(p.report, line);
      if (::lseek(fd, kBound, SEEK_SET) >= 0) write_all(fd, "x");
    } else {
      const std::string zeros(1 << 16, '\0');
      for (off_t done = 0; done <= kBound && write_all(fd, zeros);) done += static_cast<off_t>(zeros.size());
    }
  }
  ::_exit(0);
}

__attribute__((destructor)) void peaks() {
  const char* path = std::getenv("VELK_PROBE_PEAKS");
  if (!path || ::getpid() != loaded_in) return;
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd,
            "velk-mac\t" + std::to_string(self.ru_maxrss) + "\nreader\t" + std::to_string(children.ru_maxrss) + "\n");
  ::close(fd);
}

using Open = int (*)(const char*, int, ...);

int open_with(const char* path, int flags, va_list more) {
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(more, mode_t) : 0;
  const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  const char* note = std::getenv("VELK_PROBE_NO_TMPFILE");
  if ((flags & O_TMPFILE) == O_TMPFILE && note) {
    const int fd = real(note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, "O_TMPFILE refused\n");
      ::close(fd);
    }
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  const int fd = open_with(path, flags, more);
  va_end(more);
  return fd;
}

// The same function under the name a program built with 64-bit offsets calls.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" void InitializeMagick(const char* path) {
  const Probe& p = probe();
  if (p.report >= 0 && !env("VELK_PROBE_HOLD").empty()) {
    const std::string held = "held\t" + std::to_string(::getpid()) + "\n";
    if (::write(p.report, held.data(), held.size()) == static_cast<ssize_t>(held.size()))
      for (;;) ::sleep(1000);
  }
  if (const char* what = std::getenv("VELK_PROBE_HAND_BACK")) hand_back(what, p);
  if (p.report >= 0) {
    const std::string where = ::getppid() == p.loaded_in ? "in a child\t0\n" : "in a child\t1\n";
    if (::write(p.report, where.data(), where.size()) == static_cast<ssize_t>(where.size()))
      reader_probe::report(p.report, p.targets);
  }
  using Real = void (*)(const char*);
  if (const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "InitializeMagick"))) real(path);
}

// velk-recognize's first call into Leptonica, made behind its fence.
extern "C" int setMsgSeverity(int severity) {
  const Probe& p = probe();
  if (p.report >= 0) {
    constexpr std::string_view kFirst = "recogniser\t0\n";
    if (write_all(p.report, kFirst)) reader_probe::report(p.report, p.targets);
  }
  using Real = int (*)(int);
  const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setMsgSeverity"));
  return real ? real(severity) : 0;
}
