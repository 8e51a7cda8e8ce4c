/*
 * Converts a picture by having sips write a JPEG to a scratch path, reading that file into memory
 * and unlinking it. Every failure on the way, from getting the scratch path to an empty read, ends
 * in the same sentence, so a caller cannot tell them apart.
 */
#include "common/jpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/scratch_file.h"
#include "common/sips.h"
#include "platform/run.h"
#include "util/fd.h"

namespace files {

namespace {

const char* const kFailed = "It could not be made into a picture.";
constexpr off_t kLargestJpeg = 256LL << 20;

// The bytes of the regular file at `path`, never through a link.
std::string read_regular(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type and size are then checked on the
  // open descriptor, so they describe the very file that is read.
  velk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestJpeg) return {};
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

velk::Result<std::string> jpeg(const std::string& path) {
  auto scratch = actions::scratch_path("handed", "jpg");
  if (!scratch.ok()) return velk::Err{kFailed};
  const std::string& out = scratch.value();
  auto ran = actions::run_sips({"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "1600", path, "--out", out},
                               std::chrono::seconds(20));
  std::string bytes;
  if (ran.ok() && ran.value().ok) bytes = read_regular(out);
  ::unlink(out.c_str());
  if (bytes.empty()) return velk::Err{kFailed};
  return bytes;
}

}  // namespace files
