#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace velk {

int Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0 || ::close(fd) == 0) return 0;
  // Linux has released the descriptor even when close is interrupted.
  return errno == EINTR ? 0 : errno;
}

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace velk
