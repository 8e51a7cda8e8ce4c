#pragma once
// Small helpers for walking and removing folder trees without recursion,
// through descriptors, so that neither the stack nor a link can lead astray.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velk {

// An open descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; 0 or the errno of the close.
  int close();
  void reset();

 private:
  int fd_ = -1;
};

// The names in an open folder ("." and ".." left out), in the order the
// system gives; 0 or the errno.
int list_names(int dir_fd, std::vector<std::string>& names);

// The system's description of an errno.
std::string errno_text(int err);

// Removes what is at the path: a folder with everything in it (folders made
// writable on the way), anything else itself; nothing there is success.
// Links are removed, never followed.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace velk
