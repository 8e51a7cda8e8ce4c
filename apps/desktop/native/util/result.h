#pragma once
// Errors as values: a Result holds either a value or the error text that
// crosses to a page unchanged.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velk {

struct Err {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Err> &&
                                     !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U&&>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit on purpose
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}                // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(std::move(e.text)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace velk

// Returns the error of a failed Result from the enclosing function.
#define VELK_TRY(expr)                                                        \
  do {                                                                        \
    auto velk_try_result_ = (expr);                                           \
    if (!velk_try_result_.ok()) return ::velk::Err{velk_try_result_.error()}; \
  } while (0)

// Declares `decl` from the value of a Result, or returns its error from the
// enclosing function: VELK_TRY_ASSIGN(auto text, read(path));
// It is several statements: give it braces of its own where a single
// statement is expected (after an `if`), and use it once per line.
#define VELK_TRY_ASSIGN(decl, expr) VELK_TRY_ASSIGN_AT_(VELK_TRY_NAME_(velk_try_assign_, __LINE__), decl, expr)
#define VELK_TRY_NAME_(a, b) VELK_TRY_JOIN_(a, b)
#define VELK_TRY_JOIN_(a, b) a##b
#define VELK_TRY_ASSIGN_AT_(tmp, decl, expr)      \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return ::velk::Err{tmp.error()}; \
  decl = std::move(tmp).value()
