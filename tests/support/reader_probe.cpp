// The reader probe: preloaded into velk-mac, it stands in for a decoder that
// runs code of the picture's choosing. GraphicsMagick's initialization is the
// first of the reader's code to run; there the probe makes every try of
// reader_probe.h and writes the results to VELK_PROBE_REPORT, after a first
// line saying whether it ran in a child of the process that loaded it. Then
// the reader goes on as usual. With VELK_PROBE_HOLD set it instead writes
// "held", a tab and its process id, and never returns: a reader stuck in a
// loop.
//
// What the tries need is made when the library is loaded, before velk-mac
// has put up any fence: the report's descriptor, a pidfd of VELK_PROBE_SLEEPER
// and VELK_PROBE_DIARY opened for writing, with an extended attribute set.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

__attribute__((constructor)) void prepare() {
  Probe& p = probe();
  p.loaded_in = ::getpid();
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

}  // namespace

extern "C" void InitializeMagick(const char* path) {
  const Probe& p = probe();
  if (p.report >= 0 && !env("VELK_PROBE_HOLD").empty()) {
    const std::string held = "held\t" + std::to_string(::getpid()) + "\n";
    if (::write(p.report, held.data(), held.size()) == static_cast<ssize_t>(held.size()))
      for (;;) ::sleep(1000);
  }
  if (p.report >= 0) {
    const std::string where = ::getppid() == p.loaded_in ? "in a child\t0\n" : "in a child\t1\n";
    if (::write(p.report, where.data(), where.size()) == static_cast<ssize_t>(where.size()))
      reader_probe::report(p.report, p.targets);
  }
  using Real = void (*)(const char*);
  if (const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "InitializeMagick"))) real(path);
}
