#pragma once
// Argument types of the named commands and the JSON each accepts. Decoding
// checks a value against its type and gives it back in a normal form:
// optional values absent become null, records become objects with their
// declared keys in order, undeclared keys are dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace tk::cmd {

enum class Tag { Text, Boolean, F64, U8, U32, I32, U64, I64, Size, List, Optional, MapText, Record, Tagged };

struct Type;

struct Field {
  std::string_view key;
  const Type* type;
};

struct Variant {
  std::string_view name;  // the tag's value
  const Field* fields;
  size_t count;
};

struct Type {
  Tag tag;
  const Type* inner = nullptr;  // List, Optional
  std::string_view name = {};   // Record, Tagged
  const Field* fields = nullptr;
  size_t count = 0;
  const Variant* variants = nullptr;
  size_t variant_count = 0;
  std::string_view tag_key = {};
};

namespace types {
inline constexpr Type text{Tag::Text};
inline constexpr Type boolean{Tag::Boolean};
inline constexpr Type f64{Tag::F64};
inline constexpr Type u8{Tag::U8};
inline constexpr Type u32{Tag::U32};
inline constexpr Type i32{Tag::I32};
inline constexpr Type u64{Tag::U64};
inline constexpr Type i64{Tag::I64};
inline constexpr Type size{Tag::Size};
inline constexpr Type map_text{Tag::MapText};
inline constexpr Type opt_text{Tag::Optional, &text};
inline constexpr Type opt_bool{Tag::Optional, &boolean};
inline constexpr Type opt_f64{Tag::Optional, &f64};
inline constexpr Type opt_u8{Tag::Optional, &u8};
inline constexpr Type opt_u32{Tag::Optional, &u32};
inline constexpr Type opt_i32{Tag::Optional, &i32};
inline constexpr Type opt_u64{Tag::Optional, &u64};
inline constexpr Type opt_size{Tag::Optional, &size};
inline constexpr Type text_list{Tag::List, &text};

inline constexpr Field rect_fields[] = {{"x", &f64}, {"y", &f64}, {"width", &f64}, {"height", &f64}};
// shell::Rect and arrange::Rect share their shape.
inline constexpr Type rect{Tag::Record, nullptr, "Rect", rect_fields, 4};

inline constexpr Field move_fields[] = {{"name", &text}, {"into", &text}};
inline constexpr Type tidy_move{Tag::Record, nullptr, "Move", move_fields, 2};
inline constexpr Field moved_fields[] = {{"name", &text}, {"into", &text}, {"now", &text}};
inline constexpr Type tidy_moved{Tag::Record, nullptr, "Moved", moved_fields, 3};
inline constexpr Field rename_fields[] = {{"path", &text}, {"name", &text}};
inline constexpr Type finder_rename{Tag::Record, nullptr, "Rename", rename_fields, 2};

inline constexpr Field step_control[] = {{"control", &u64}};
inline constexpr Field step_type[] = {{"control", &u64}, {"text", &text}};
inline constexpr Field step_pick[] = {{"control", &u64}, {"option", &text}};
inline constexpr Field step_key[] = {{"key", &text}};
inline constexpr Field step_scroll[] = {{"control", &u64}, {"down", &boolean}};
inline constexpr Variant step_variants[] = {
    {"press", step_control, 1}, {"type", step_type, 2},     {"pick", step_pick, 2},
    {"key", step_key, 1},       {"scroll", step_scroll, 2}, {"focus", step_control, 1},
};
inline constexpr Type ui_step{Tag::Tagged, nullptr, "UiStep", nullptr, 0, step_variants, 6, "do"};
}  // namespace types

// The value checked against its type, in normal form, or the JSON reader's
// description of what is wrong ("invalid type: integer `1`, expected a
// boolean"). `repeated` is the value's place among the marks of the objects
// that held a key twice; a record refuses a repeated field.
velk::Result<Json> decode(const Type& type, const Json* value, RepeatedKeys::Place repeated = {});

// How a value is named in a description: "integer `1`", "string \"a\"", ...
std::string unexpected(const Json& value);
std::string expected(const Type& type);

}  // namespace tk::cmd
