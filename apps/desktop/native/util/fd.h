#pragma once
// The one owner of an open descriptor: closed exactly once, movable, never
// copied.
#include <utility>

namespace velk {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return ok(); }

  // Closes now and answers 0 or the close's errno: a close can report a
  // write that failed late, so writers check it.
  int close();
  // Closes what is held (ignoring the close's error) and holds `fd`.
  void reset(int fd = -1);
  // Hands the descriptor over without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace velk
