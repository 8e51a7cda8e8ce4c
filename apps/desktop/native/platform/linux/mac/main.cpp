// velk-mac: sips, screencapture, textutil, afinfo, afconvert, open,
// caffeinate, pmset and osascript for a system without them.
// Called through a link named velk-{program}, or as "velk-mac PROGRAM ...".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/mac/mac.h"

namespace velk_mac {

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_new(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

int open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velk_mac

int main(int argc, char** argv) {
  std::string_view called = argv[0];
  if (const size_t slash = called.rfind('/'); slash != std::string_view::npos) called.remove_prefix(slash + 1);
  if (called == "velk-mac") {
    if (argc < 2) {
      std::fprintf(stderr,
                   "velk-mac: name a program: sips, screencapture, textutil, afinfo, afconvert, open, caffeinate, "
                   "pmset or osascript\n");
      return 2;
    }
    called = argv[1];
    --argc;
    ++argv;
  } else if (called.starts_with("velk-")) {
    called.remove_prefix(5);
  }
  if (called == "sips") return velk_mac::sips(argc, argv);
  if (called == "screencapture") return velk_mac::screencapture(argc, argv);
  if (called == "textutil") return velk_mac::textutil(argc, argv);
  if (called == "open") return velk_mac::open(argc, argv);
  if (called == "caffeinate") return velk_mac::caffeinate(argc, argv);
  if (called == "pmset") return velk_mac::pmset(argc, argv);
  if (called == "osascript") return velk_mac::osascript(argc, argv);
  if (called == "afinfo") return velk_mac::audio("velk_mac_afinfo", argc, argv);
  if (called == "afconvert") return velk_mac::audio("velk_mac_afconvert", argc, argv);
  std::fprintf(stderr, "velk-mac: no program called %.*s\n", static_cast<int>(called.size()), called.data());
  return 2;
}
