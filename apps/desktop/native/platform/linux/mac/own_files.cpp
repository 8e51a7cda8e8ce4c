// What velk-mac loads and runs of its own: the sound module beside it, and
// itself under the inhibitor. Both pass the same check as the files the
// program runs (platform/linux/trusted_file.h), and the module must be of
// this build, as its file says, before it is loaded through the descriptor
// that was checked.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/build_identity.h"
#include "platform/file_build.h"
#include "platform/linux/mac/mac.h"
#include "platform/linux/trusted_file.h"

namespace velk_mac {
namespace {

// This program's own path, as the system reports it.
std::optional<std::string> self() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> own_path() {
  const auto path = self();
  if (!path) {
    std::fprintf(stderr, "velk-mac: its own path is unknown\n");
    return std::nullopt;
  }
  const auto opened = platform::trusted::open(*path);
  if (opened.fd < 0) {
    std::fprintf(stderr, "velk-mac: %s\n", opened.why.c_str());
    return std::nullopt;
  }
  // The file at that path now must be the one running.
  struct stat checked {
  }, running{};
  const bool same = ::fstat(opened.fd, &checked) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
                    checked.st_dev == running.st_dev && checked.st_ino == running.st_ino;
  ::close(opened.fd);
  if (!same) {
    std::fprintf(stderr, "velk-mac: %s is no longer this program\n", path->c_str());
    return std::nullopt;
  }
  return path;
}

int audio(const char* entry, int argc, char** argv) {
  const auto path = self();
  if (!path) {
    std::fprintf(stderr, "%s: velk-mac's own path is unknown\n", argv[0]);
    return 1;
  }
  const auto opened = platform::trusted::open(path->substr(0, path->rfind('/') + 1) + "velk-mac-audio.so");
  if (opened.fd < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0], opened.why.c_str());
    return 1;
  }
  // Before `dlopen`, which runs the module's constructors.
  const auto build = platform::file_build(opened.fd);
  if (build != VELK_BUILD_IDENTITY) {
    std::fprintf(stderr, "%s: velk-mac-audio.so %s\n", argv[0],
                 build ? "was made by another build" : "carries no build of Velk's");
    return 1;
  }
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(opened.fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s: %s\n", argv[0], ::dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  const auto run = reinterpret_cast<Entry>(::dlsym(handle, entry));
  if (!run) return 1;
  return run(argc, argv);
}

}  // namespace velk_mac
