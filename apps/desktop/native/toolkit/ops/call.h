#pragma once
// What every operation shares: reading its arguments, and registering it so
// that it answers exactly once and never throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"

// Binds `var` to the value of a Result, or returns its error.
#define TK_LET(var, expr)                                             \
  auto var##_result_ = (expr);                                        \
  if (!var##_result_.ok()) return ::velk::Err{var##_result_.error()}; \
  auto var = std::move(var##_result_).value()

namespace tk::ops {

// One call as an operation sees it. Missing or mistyped arguments come back
// as "invalid args `{key}` for command `{name}`: …".
struct Call {
  App& app;
  const Invoke& invoke;
  const std::vector<Grant>& grants;

  velk::Result<std::string> text(std::string_view key) const;
  // Absent or null: nothing.
  velk::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  velk::Result<bool> flag(std::string_view key, bool absent) const;
  velk::Result<std::vector<std::string>> texts(std::string_view key) const;
  velk::Result<uint64_t> id(std::string_view key) const;
  // A finite number, within ±1e9.
  velk::Result<double> number(std::string_view key) const;
  velk::Result<double> number(std::string_view key, const Json& object, std::string_view inside) const;
  velk::Result<Json> object(std::string_view key) const;
  // Any value; null when absent.
  Json value(std::string_view key) const;

  velk::Err invalid(std::string_view key, std::string_view why) const;
  // The window an operation acts on: the "label" argument, else the caller.
  velk::Result<std::string> target_label() const;
  // The argument as an event name (letters, digits, "-", "/", ":", "_").
  velk::Result<std::string> event_name(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  velk::Err mistyped(std::string_view key, const Json& found, std::string_view expected) const;
};

// The operations, each declared once where it is implemented: what is
// registered on an app and what the access rules may grant are the same list.
struct Declarations {
  std::vector<std::pair<std::string, Operation>> list;
};

// An operation that answers at once, on the calling thread.
using Body = std::function<Answer(const Call&)>;
void add(Declarations& ops, std::string name, Body body);

// An operation whose work waits on the system: the arguments are read on the
// calling thread, the work returned runs on the blocking pool.
using Work = velk::OnceFn<Answer()>;
using BlockingBody = std::function<velk::Result<Work>(const Call&)>;
void add_blocking(Declarations& ops, std::string name, BlockingBody body);

// The facilities.
void declare_app(Declarations& ops);
void declare_autostart(Declarations& ops);
void declare_event(Declarations& ops);
void declare_fs(Declarations& ops);
void declare_opener(Declarations& ops);
void declare_path(Declarations& ops);
void declare_webview(Declarations& ops);
void declare_window(Declarations& ops);

}  // namespace tk::ops
