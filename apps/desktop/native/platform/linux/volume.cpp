// The volume's figures from statvfs; the same for the program and the tests,
// which give it a home folder of their own.
#include "platform/volume.h"

#include <sys/statvfs.h>

#include <limits>

namespace platform {

namespace {

int64_t bytes(unsigned long long blocks, unsigned long block_size) {
  int64_t n = 0;
  if (blocks > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<int64_t>(blocks), static_cast<int64_t>(block_size), &n))
    return std::numeric_limits<int64_t>::max();
  return n;
}

}  // namespace

std::optional<VolumeCapacity> volume_capacity(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  const unsigned long size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return VolumeCapacity{bytes(st.f_bavail, size), bytes(st.f_blocks, size)};
}

}  // namespace platform
