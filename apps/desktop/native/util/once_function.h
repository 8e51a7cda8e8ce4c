#pragma once
// A move-only callable that may hold move-only captures (std::function cannot).
#include <memory>
#include <utility>

namespace velk {

template <class Sig>
class OnceFn;

template <class R, class... Args>
class OnceFn<R(Args...)> {
 public:
  OnceFn() = default;
  template <class F>
  OnceFn(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT: implicit like std::function
  OnceFn(OnceFn&&) noexcept = default;
  OnceFn& operator=(OnceFn&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Calls the function once; the callable is released afterwards.
  R operator()(Args... args) {
    auto impl = std::move(impl_);
    return impl->call(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace velk
