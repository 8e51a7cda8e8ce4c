// velk-mac: sips, screencapture, textutil, afinfo, afconvert, open,
// caffeinate, pmset and osascript for a system without them.
// Called through a link named velk-{program}, or as "velk-mac PROGRAM ...".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/mac/mac.h"
#include "platform/linux/mac/scratch_name.h"

namespace velk_mac {

// Helpers for writing and opening files, and the entry point that sends a call to one of the
// programs. A new file goes from NewFile::make, through writes to its descriptor, to place, which
// gives it its final name; one dropped before that leaves through the destructor. scratch_ carries
// the state between them: empty means there is no hidden name to rename or remove. write_all goes
// on after short writes and interrupted calls, and takes a write of 0 bytes as failure.
bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<NewFile> NewFile::make(const std::string& path) {
  const size_t slash = path.rfind('/');
  // An empty path, or one ending in "/", names no file to create.
  if (path.empty() || (slash != std::string::npos && slash + 1 == path.size())) {
    errno = EISDIR;
    return std::nullopt;
  }
  // "a.png" gives ".", "/tmp/a.png" gives "/tmp", and "/a.png" gives "/", since max keeps at least
  // the one slash.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  // O_EXCL is left out on purpose: together with O_TMPFILE it would forbid the linkat in place.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return NewFile(path, "", fd);
  // EISDIR: a kernel without unnamed files; EOPNOTSUPP: a file system.
  if (errno != EOPNOTSUPP && errno != EISDIR) return std::nullopt;
  // Only a name already taken is worth another try, with new random digits; any other error would
  // come back.
  for (int tries = 0; tries < 8; ++tries) {
    uint64_t random = 0;
    ::arc4random_buf(&random, sizeof random);
    static_assert(kScratchRandomDigits == 2 * sizeof random);
    char name[64];
    std::snprintf(name, sizeof name, "/%.*s%d-%016llx", static_cast<int>(kScratchPrefix.size()), kScratchPrefix.data(),
                  static_cast<int>(::getpid()), static_cast<unsigned long long>(random));
    const std::string scratch = (folder == "/" ? "" : folder) + name;
    const int made = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made >= 0) return NewFile(path, scratch, made);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The source is left with no scratch name and fd -1, so its destructor neither unlinks nor closes
// what now belongs to this object.
NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), scratch_(std::exchange(other.scratch_, {})), fd_(std::exchange(other.fd_, -1)) {}

NewFile::~NewFile() {
  if (!scratch_.empty() && scratch_is_mine()) ::unlink(scratch_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

// Compares device and inode of the open file with what the name holds now. lstat, so that a link
// put under that name counts as itself and not as its target.
bool NewFile::scratch_is_mine() const {
  struct stat mine {
  }, there{};
  return ::fstat(fd_, &mine) == 0 && ::lstat(scratch_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

bool NewFile::place() {
  if (scratch_.empty()) {
    // The /proc entry is a link to the open file; AT_SYMLINK_FOLLOW makes linkat name the file and
    // not that link.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    // Without /proc: the descriptor itself, which takes CAP_DAC_READ_SEARCH.
    return ::linkat(fd_, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH) == 0;
  }
  // In a folder others may write to, the scratch name may have been given
  // to another file since.
  if (!scratch_is_mine()) {
    errno = ESTALE;
    return false;
  }
  if (::renameat2(AT_FDCWD, scratch_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without renames that never replace (NFS): a link never
    // replaces either.
    if (::link(scratch_.c_str(), path_.c_str()) != 0) return false;
    ::unlink(scratch_.c_str());
  }
  // The name is gone, so the destructor has nothing left to unlink.
  scratch_.clear();
  return true;
}

int open_regular(const std::string& path) {
  // The type is checked on the descriptor after opening, so the file judged is the one returned,
  // even if the path changes meanwhile.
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
    // Shifted by one so that each program finds its own name in argv[0] and its arguments from
    // argv[1], as when called through a link.
    called = argv[1];
    --argc;
    ++argv;
  } else if (called.starts_with("velk-")) {
    // "/usr/bin/velk-sips" has become "velk-sips" above and is "sips" from here. A link named
    // plain "sips" skips this and works too.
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
