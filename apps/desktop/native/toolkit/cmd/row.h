#pragma once
// A command row: the command's name, where its work runs, its parameters as
// C++ types and its body, declared by the subsystem beside the body:
//
//   row("tray_set_quiet", main_thread, tray::set_quiet, param<bool>("on"))
//
// calls `void tray::set_quiet(tk::App&, bool on)`. A body takes `tk::App&`
// first when it needs the handle, then the decoded parameters in order; it
// answers nothing (null), a value nlohmann writes as JSON, a `Response`, or a
// `velk::Result` of one of these.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/cmd/args.h"
#include "util/once_function.h"

namespace tk::cmd {

// Where a command's work runs.
enum class Work {
  MainThread,      // synchronous: on the main thread, where calls arrive
  OffMain,         // a task hands the body to the blocking pool through off_main
  ActionsOffMain,  // the same through the feature modules' off_main
  Pool,            // the blocking pool without wrapper: a dead work answers its description alone
};
inline constexpr Work main_thread = Work::MainThread;
inline constexpr Work off_main = Work::OffMain;
inline constexpr Work actions_off_main = Work::ActionsOffMain;
inline constexpr Work pool = Work::Pool;

// A decoded parameter: the payload key and the type its JSON must have.
template <class T>
struct Param {
  std::string_view key;
  const Type* type;
};

struct ParamInfo {
  std::string_view key;
  const Type* type;
};

template <class T>
struct DefaultType {
  static_assert(sizeof(T) == 0, "name the argument type of this parameter: param<T>(key, type)");
};
template <>
struct DefaultType<std::string> {
  static constexpr const Type* type = &types::text;
};
template <>
struct DefaultType<bool> {
  static constexpr const Type* type = &types::boolean;
};
template <>
struct DefaultType<double> {
  static constexpr const Type* type = &types::f64;
};
template <>
struct DefaultType<uint8_t> {
  static constexpr const Type* type = &types::u8;
};
template <>
struct DefaultType<uint32_t> {
  static constexpr const Type* type = &types::u32;
};
template <>
struct DefaultType<int32_t> {
  static constexpr const Type* type = &types::i32;
};
template <>
struct DefaultType<uint64_t> {
  static constexpr const Type* type = &types::u64;
};
template <>
struct DefaultType<int64_t> {
  static constexpr const Type* type = &types::i64;
};
template <>
struct DefaultType<std::vector<std::string>> {
  static constexpr const Type* type = &types::text_list;
};
template <>
struct DefaultType<std::map<std::string, std::string>> {
  static constexpr const Type* type = &types::map_text;
};
template <>
struct DefaultType<std::optional<std::string>> {
  static constexpr const Type* type = &types::opt_text;
};
template <>
struct DefaultType<std::optional<bool>> {
  static constexpr const Type* type = &types::opt_bool;
};
template <>
struct DefaultType<std::optional<double>> {
  static constexpr const Type* type = &types::opt_f64;
};
template <>
struct DefaultType<std::optional<uint8_t>> {
  static constexpr const Type* type = &types::opt_u8;
};
template <>
struct DefaultType<std::optional<uint32_t>> {
  static constexpr const Type* type = &types::opt_u32;
};
template <>
struct DefaultType<std::optional<int32_t>> {
  static constexpr const Type* type = &types::opt_i32;
};
template <>
struct DefaultType<std::optional<uint64_t>> {
  static constexpr const Type* type = &types::opt_u64;
};

// A record parameter: a struct that names its argument type, and that the
// decoded (already checked, normal form) JSON fills through an ADL
// `from_json(const tk::Json&, T&)`:
//
//   struct Rect {
//     double x = 0, y = 0, width = 0, height = 0;
//     static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::rect;
//   };
//   void from_json(const tk::Json& j, Rect& r);
//
// `param<T>`, `param<std::optional<T>>` and `param<std::vector<T>>` then need
// no type: the decoding and its error texts come from `arg_type`.
template <class T>
concept Record = requires {
  { T::arg_type } -> std::convertible_to<const Type*>;
};
template <Record T>
inline constexpr Type optional_of{Tag::Optional, T::arg_type};
template <Record T>
inline constexpr Type list_of{Tag::List, T::arg_type};
template <Record T>
struct DefaultType<T> {
  static constexpr const Type* type = T::arg_type;
};
template <Record T>
struct DefaultType<std::optional<T>> {
  static constexpr const Type* type = &optional_of<T>;
};
template <Record T>
struct DefaultType<std::vector<T>> {
  static constexpr const Type* type = &list_of<T>;
};

// A parameter whose C++ type names its argument type.
template <class T>
constexpr Param<T> param(std::string_view key) {
  return {key, DefaultType<T>::type};
}
// A parameter of an argument type its C++ type shares (an unsigned size is a
// `size_t`, which is also `uint64_t`).
template <class T>
constexpr Param<T> param(std::string_view key, const Type& type) {
  static_assert(!std::is_same_v<T, Json>, "a record parameter is a struct with an arg_type: param<Record>(key)");
  return {key, &type};
}
inline constexpr Param<size_t> usize(std::string_view key) { return {key, &types::size}; }
inline constexpr Param<std::optional<size_t>> opt_usize(std::string_view key) { return {key, &types::opt_size}; }

// The decoded value of one parameter, or the dispatcher's text for the call.
velk::Result<Json> decode_param(std::string_view command, std::string_view key, const Type& type, const Invoke& call);

// The decoded JSON as the body's C++ type.
template <class T>
struct FromDecoded {
  static T get(Json&& j) { return std::move(j).get<T>(); }
};
template <>
struct FromDecoded<Json> {
  static Json get(Json&& j) { return std::move(j); }
};
template <class T>
struct FromDecoded<std::optional<T>> {
  static std::optional<T> get(Json&& j) {
    if (j.is_null()) return std::nullopt;
    return FromDecoded<T>::get(std::move(j));
  }
};

// A body's answer as the call's answer.
template <class T>
Answer to_answer(T&& value);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<velk::Result<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Answer to_answer(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Answer>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, velk::Result<void>>) {
    if (!value.ok()) return velk::Err{value.error()};
    return Response(Json(nullptr));
  } else if constexpr (detail::IsResult<V>::value) {
    if (!value.ok()) return velk::Err{value.error()};
    return to_answer(std::forward<T>(value).value());
  } else if constexpr (std::is_same_v<V, Response>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, Json>) {
    return Response(std::forward<T>(value));
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!value) return Response(Json(nullptr));
    return to_answer(*std::forward<T>(value));
  } else {
    return Response(Json(std::forward<T>(value)));
  }
}

// Where a call stands among the calls the dispatcher has taken: numbered
// from 1 as they reach it, whatever order their work then runs in. A body
// that takes it right after the app handle is given its call's.
struct Arrival {
  uint64_t n = 0;
  auto operator<=>(const Arrival&) const = default;
};
// The next number: for work that the program begins itself, which then
// comes after every call taken so far.
Arrival arrive();

// A call decoded and bound to its body, ready to run where its row says.
using Bound = velk::OnceFn<Answer(App&)>;
using Prepare = std::function<velk::Result<Bound>(const Invoke&, Arrival)>;

struct Row {
  std::string_view name;
  Work work;
  std::vector<ParamInfo> params;
  bool built = true;  // false: decodes its arguments, then answers that it is not in this build
  Prepare prepare;
};

// The answer of a command whose body is not in this build.
std::string unavailable(std::string_view name);

template <class Body, class... Ts>
Row row(std::string_view name, Work work, Body body, Param<Ts>... params) {
  Row r{name, work, {ParamInfo{params.key, params.type}...}, true, nullptr};
  r.prepare = [name, body, decls = std::make_tuple(params...)](const Invoke& call,
                                                               Arrival arrival) -> velk::Result<Bound> {
    std::tuple<std::optional<Ts>...> values;
    std::optional<std::string> error;
    auto read = [&](auto& slot, const auto& decl) {
      if (error) return;
      auto decoded = decode_param(name, decl.key, *decl.type, call);
      if (!decoded.ok()) {
        error = decoded.error();
        return;
      }
      using Value = typename std::decay_t<decltype(slot)>::value_type;
      slot.emplace(FromDecoded<Value>::get(std::move(decoded).value()));
    };
    std::apply([&](auto&... slot) { std::apply([&](const auto&... decl) { (read(slot, decl), ...); }, decls); },
               values);
    if (error) return velk::Err{*error};
    return Bound([body, arrival, values = std::move(values)](App& app) mutable -> Answer {
      (void)arrival;  // most bodies do not take it
      return std::apply(
          [&](auto&... v) -> Answer {
            if constexpr (std::is_invocable_v<Body, App&, Arrival, Ts...>) {
              using R = std::invoke_result_t<Body, App&, Arrival, Ts...>;
              if constexpr (std::is_void_v<R>) {
                body(app, arrival, std::move(*v)...);
                return Response(Json(nullptr));
              } else {
                return to_answer(body(app, arrival, std::move(*v)...));
              }
            } else if constexpr (std::is_invocable_v<Body, App&, Ts...>) {
              using R = std::invoke_result_t<Body, App&, Ts...>;
              if constexpr (std::is_void_v<R>) {
                body(app, std::move(*v)...);
                return Response(Json(nullptr));
              } else {
                return to_answer(body(app, std::move(*v)...));
              }
            } else {
              using R = std::invoke_result_t<Body, Ts...>;
              if constexpr (std::is_void_v<R>) {
                body(std::move(*v)...);
                return Response(Json(nullptr));
              } else {
                return to_answer(body(std::move(*v)...));
              }
            }
          },
          values);
    });
  };
  return r;
}

// A command whose body is not in this build yet: its arguments are checked,
// then it answers "{name} is not available in this build".
template <class... Ts>
Row unbuilt(std::string_view name, Work work, Param<Ts>... params) {
  Row r = row(
      name, work, [name](const Ts&...) -> Answer { return velk::Err{unavailable(name)}; }, params...);
  r.built = false;
  return r;
}

}  // namespace tk::cmd
