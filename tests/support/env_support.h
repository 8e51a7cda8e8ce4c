#pragma once
// An environment variable set (or unset) for a scope and put back as it was.
#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class ScopedEnv {
 public:
  // `value` nothing unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) saved_ = before;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// HOME for a scope.
struct ScopedHome : ScopedEnv {
  explicit ScopedHome(const std::optional<std::string>& home) : ScopedEnv("HOME", home) {}
};

}  // namespace testing_support
