/*
 * Reads and checks the arguments of operations, and wraps operations for registration on an app.
 * The readers look up a key in the JSON payload and return its value or an error that names the
 * key and the command, which a body can pass on unchanged. With add, the body runs on the calling
 * thread and its answer is the reply; with add_blocking, the body only prepares work there, and
 * the blocking pool runs it. An exception thrown by a body becomes an error reply.
 */
#include "toolkit/ops/call.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "util/errors.h"

namespace tk::ops {

// Returns a pointer into the payload, valid only as long as the invoke. A payload that is no
// object reads as if each key were missing. A key that is present with null gives a pointer, so
// the callers decide whether null counts as absent.
const Json* Call::find(std::string_view key) const {
  const Json& payload = invoke.payload;
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(std::string(key));
  return it == payload.end() ? nullptr : &*it;
}

velk::Err Call::invalid(std::string_view key, std::string_view why) const {
  return velk::Err{fmt::format("invalid args `{}` for command `{}`: {}", key, invoke.name, why)};
}

velk::Err Call::mistyped(std::string_view key, const Json& found, std::string_view expected) const {
  return invalid(key, fmt::format("invalid type: {}, expected {}", found.type_name(), expected));
}

velk::Result<std::string> Call::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, fmt::format("missing required key {}", key));
  if (!v->is_string()) return mistyped(key, *v, "a string");
  return v->get<std::string>();
}

velk::Result<std::optional<std::string>> Call::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return mistyped(key, *v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

velk::Result<bool> Call::flag(std::string_view key, bool absent) const {
  const Json* v = find(key);
  // `absent` is the caller's default for a missing or null key. Other types are refused, not
  // converted, so 0 does not pass for false.
  if (!v || v->is_null()) return absent;
  if (!v->is_boolean()) return mistyped(key, *v, "a boolean");
  return v->get<bool>();
}

velk::Result<std::vector<std::string>> Call::texts(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, fmt::format("missing required key {}", key));
  if (!v->is_array()) return mistyped(key, *v, "a sequence of strings");
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One element of another type fails the whole list; an empty array gives an empty list.
    if (!item.is_string()) return mistyped(key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

velk::Result<uint64_t> Call::id(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, fmt::format("missing required key {}", key));
  // Negative and fractional numbers are refused here, so the conversion below cannot wrap or
  // round.
  if (!v->is_number_unsigned()) return mistyped(key, *v, "an unsigned integer");
  return v->get<uint64_t>();
}

velk::Result<double> Call::number(std::string_view key, const Json& object, std::string_view inside) const {
  // For a value that is no object, `it` is only a placeholder: the check below returns before it
  // is used.
  auto it = object.is_object() ? object.find(std::string(key)) : object.end();
  // The error names the full place: key "x" inside "position" is reported as `position.x`.
  const std::string name = inside.empty() ? std::string(key) : fmt::format("{}.{}", inside, key);
  if (!object.is_object() || it == object.end()) return invalid(name, fmt::format("missing required key {}", key));
  if (!it->is_number()) return mistyped(name, *it, "a number");
  const double d = it->get<double>();
  // Exactly 1e9 or -1e9 still passes.
  if (!std::isfinite(d) || std::fabs(d) > 1e9) return invalid(name, "number out of range");
  return d;
}

velk::Result<double> Call::number(std::string_view key) const { return number(key, invoke.payload, ""); }

velk::Result<Json> Call::object(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, fmt::format("missing required key {}", key));
  if (!v->is_object()) return mistyped(key, *v, "an object");
  return *v;
}

// Never fails, so an absent key and an explicit null look the same to the caller.
Json Call::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : Json();
}

velk::Result<std::string> Call::target_label() const {
  // A label of the wrong type is an error and does not fall back to the calling window.
  TK_LET(label, optional_text("label"));
  return label ? *label : invoke.label;
}

velk::Result<std::string> Call::event_name(std::string_view key) const {
  TK_LET(name, text(key));
  // The ranges are spelled out so that the result does not depend on the locale; the bytes of
  // non-ASCII letters fail. The empty name is checked separately because all_of accepts it.
  const bool fits = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
  if (!fits) return invalid(key, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

namespace {

// Inside a catch block: the operation's failure with the exception's text.
std::string failure(std::string_view name) {
  return fmt::format("{} failed: {}", name, velk::current_exception_text().value_or("unknown error"));
}

}  // namespace

void add(Declarations& ops, std::string name, Body body) {
  ops.list.emplace_back(name, [name, body = std::move(body)](App& a, const Invoke& invoke,
                                                             const std::vector<Grant>& grants, Reply reply) {
    std::optional<Answer> answer;
    try {
      answer = body(Call{a, invoke, grants});
    } catch (...) {
      answer = velk::Err{failure(name)};
    }
    // Kept outside the try block: if the reply itself threw, the catch would otherwise lead to a
    // second reply.
    reply(std::move(*answer));
  });
}

void add_blocking(Declarations& ops, std::string name, BlockingBody body) {
  ops.list.emplace_back(name, [name, body = std::move(body)](App& a, const Invoke& invoke,
                                                             const std::vector<Grant>& grants, Reply reply) {
    std::optional<velk::Result<Work>> work;
    try {
      work = body(Call{a, invoke, grants});
    } catch (...) {
      // Covers only the step that reads the arguments. The work it returns runs later, outside
      // this try block.
      work = velk::Err{failure(name)};
    }
    // Refused arguments are answered here and nothing is queued. The reply is moved away only on
    // the path below, so just one of the two uses it.
    if (!work->ok()) return reply(velk::Err{work->error()});
    off_main<Response>(a.runtime(), std::move(*work).value(), std::move(reply));
  });
}

}  // namespace tk::ops
