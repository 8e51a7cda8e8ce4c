/*
 * Checks a JSON argument against a Type description and returns a normalized copy or the text of
 * the first error found. decode hands over to decode_at, which switches on the type's tag and
 * calls itself for list elements, optional values and, through record_from and tagged, for fields.
 * A Place goes down alongside the value, because a parsed object can no longer show that one of
 * its keys was repeated. The error texts are built from unexpected, for what was found, and
 * expected, for what the type wants. Nothing is kept between calls.
 */
#include "toolkit/cmd/args.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "util/text.h"

namespace tk::cmd {
namespace {

using velk::Err;
using velk::Result;

// Where a value sits in the payload, for the repeated-key check.
using At = RepeatedKeys::Place;

Result<Json> decode_at(const Type& t, const Json* value, const At& at);

Err invalid_type(const Json& v, const Type& t) {
  if (v.is_null()) return Err{"invalid type: null, expected " + expected(t)};
  return Err{"invalid type: " + unexpected(v) + ", expected " + expected(t)};
}

Err invalid_value(const Json& v, const Type& t) {
  return Err{"invalid value: " + unexpected(v) + ", expected " + expected(t)};
}

// Integers: whole JSON numbers only, within [lo, hi].
Result<Json> integer(const Json& v, const Type& t, long double lo, long double hi) {
  // Tested first because is_number_integer is also true for unsigned values, and reading a large
  // one as int64_t would change it. `lo` needs no test here, as the callers pass 0 or less.
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (static_cast<long double>(n) > hi) return invalid_value(v, t);
    return v;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    // Negative numbers from the parser arrive here: -1 for a u32 is below 0 and gives an invalid
    // value, while -2147483648 still fits an i32.
    if (static_cast<long double>(n) < lo || static_cast<long double>(n) > hi) return invalid_value(v, t);
    return v;
  }
  // Floating point numbers end here even when whole, so 2.0 is not accepted as an integer.
  return invalid_type(v, t);
}

// Accepts a record as an object with named fields or as an array in field order, and returns an
// object keyed by field name either way. Keys of an input object that name no field are ignored
// and do not reach the result.
Result<Json> record_from(const Type& t, const Field* fields, size_t count, const Json& v, const At& at) {
  Json out = Json::object();
  if (v.is_array()) {
    // The array form needs an element for every field, optional ones included, which are passed as
    // null. Two elements for three fields is an error.
    if (v.size() != count)
      return Err{fmt::format("invalid length {}, expected {} with {} elements", v.size(), expected(t), count)};
    for (size_t i = 0; i < count; ++i) {
      auto field = decode_at(*fields[i].type, &v[i], at.child(i));
      if (!field.ok()) return Err{field.error()};
      out[std::string(fields[i].key)] = std::move(field).value();
    }
    return out;
  }
  if (!v.is_object()) return invalid_type(v, t);
  // A parsed object holds each key once, so a repetition is known from `at` alone. It is an error
  // when the key names a field of this record, and it is reported before any missing field.
  if (const std::string* repeated = at.key()) {
    const std::string& key = *repeated;
    for (size_t i = 0; i < count; ++i)
      if (fields[i].key == key) return Err{fmt::format("duplicate field `{}`", key)};
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string key(fields[i].key);
    // A null pointer stands for an absent key, which differs from a JSON null: a required field
    // gives "missing field" when absent and "invalid type: null" when null. An absent optional
    // field goes on and becomes null, so the result has every field.
    const Json* value = v.contains(key) ? &v[key] : nullptr;
    if (!value && fields[i].type->tag != Tag::Optional) return Err{fmt::format("missing field `{}`", key)};
    auto field = decode_at(*fields[i].type, value, at.child(key));
    if (!field.ok()) return Err{field.error()};
    out[key] = std::move(field).value();
  }
  return out;
}

Result<Json> tagged(const Type& t, const Json& v, const At& at) {
  if (!v.is_object()) return invalid_type(v, t);
  const std::string key(t.tag_key);
  if (!v.contains(key)) return Err{fmt::format("missing field `{}`", key)};
  const Json& tag = v[key];
  if (!tag.is_string()) return Err{"invalid type: " + unexpected(tag) + ", expected variant identifier"};
  const std::string name = tag.get<std::string>();
  for (size_t i = 0; i < t.variant_count; ++i) {
    const Variant& variant = t.variants[i];
    if (variant.name != name) continue;
    // The variant's fields sit in the same object as the tag, so they are read as a record from
    // the same value and place. The record borrows the enum's name for its error texts.
    const Type as_record{Tag::Record, nullptr, t.name, variant.fields, variant.count};
    auto fields = record_from(as_record, variant.fields, variant.count, v, at);
    if (!fields.ok()) return fields;
    Json out = Json::object();
    // record_from returns the variant's declared fields, so the tag is put back by hand for the
    // reader to tell the variants apart.
    out[key] = name;
    for (auto& [k, val] : fields.value().items()) out[k] = val;
    return out;
  }
  std::string names;
  for (size_t i = 0; i < t.variant_count; ++i) names += fmt::format("{}`{}`", i ? ", " : "", t.variants[i].name);
  return Err{fmt::format("unknown variant {}, expected one of {}", "`" + name + "`", names)};
}

}  // namespace

// Describes a found value for an error text. Scalars are shown with their value, arrays and
// objects by kind alone, so a large payload does not end up in the message.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return "string " + velk::text::debug_quoted(v.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// Optional is named after its inner type, so a wrong value for an optional u8 reads "expected u8".
std::string expected(const Type& t) {
  switch (t.tag) {
    case Tag::Text: return "a string";
    case Tag::Boolean: return "a boolean";
    case Tag::F64: return "f64";
    case Tag::U8: return "u8";
    case Tag::U32: return "u32";
    case Tag::I32: return "i32";
    case Tag::U64: return "u64";
    case Tag::I64: return "i64";
    case Tag::Size: return "usize";
    case Tag::List: return "a sequence";
    case Tag::Optional: return expected(*t.inner);
    case Tag::MapText: return "a map";
    case Tag::Record: return fmt::format("struct {}", t.name);
    case Tag::Tagged: return fmt::format("internally tagged enum {}", t.name);
  }
  return "a value";
}

namespace {

Result<Json> decode_at(const Type& t, const Json* value, const At& at) {
  // Handled before null is substituted below: an absent value and a JSON null both give null, and
  // anything else must satisfy the inner type.
  if (t.tag == Tag::Optional) {
    if (!value || value->is_null()) return Json(nullptr);
    return decode_at(*t.inner, value, at);
  }
  // An absent value of any other type is treated as null and so fails with "invalid type: null".
  // The constant is static, so the reference stays valid.
  static const Json kNull;
  const Json& v = value ? *value : kNull;
  // One floating type carries the bounds of all the integer kinds, since no 64-bit integer type
  // holds both the lowest int64_t and the highest uint64_t.
  constexpr long double u64_max = static_cast<long double>(std::numeric_limits<uint64_t>::max());
  constexpr long double i64_min = static_cast<long double>(std::numeric_limits<int64_t>::min());
  constexpr long double i64_max = static_cast<long double>(std::numeric_limits<int64_t>::max());
  switch (t.tag) {
    case Tag::Text:
      if (!v.is_string()) return invalid_type(v, t);
      return v;
    case Tag::Boolean:
      if (!v.is_boolean()) return invalid_type(v, t);
      return v;
    case Tag::F64:
      if (!v.is_number()) return invalid_type(v, t);
      // Integers are accepted and stored as floating point, so 3 becomes 3.0 and readers find one
      // kind of number.
      return Json(v.get<double>());
    case Tag::U8: return integer(v, t, 0, 255);
    case Tag::U32: return integer(v, t, 0, 4294967295.0L);
    case Tag::I32: return integer(v, t, -2147483648.0L, 2147483647.0L);
    case Tag::U64:
    case Tag::Size: return integer(v, t, 0, u64_max);
    case Tag::I64: return integer(v, t, i64_min, i64_max);
    case Tag::List: {
      if (!v.is_array()) return invalid_type(v, t);
      Json out = Json::array();
      size_t index = 0;
      for (const auto& element : v) {
        // The first bad element ends the decoding with its own error. An empty array gives an
        // empty array.
        auto decoded = decode_at(*t.inner, &element, at.child(index++));
        if (!decoded.ok()) return decoded;
        out.push_back(std::move(decoded).value());
      }
      return out;
    }
    case Tag::MapText: {
      if (!v.is_object()) return invalid_type(v, t);
      // Keys of a JSON object are already unique: checking the values is
      // enough, and rebuilding it key by key would cost the square of their
      // number, as an ordered object looks each key up along its members.
      for (const auto& [key, element] : v.items())
        if (!element.is_string()) return invalid_type(element, types::text);
      return v;
    }
    case Tag::Record: return record_from(t, t.fields, t.count, v, at);
    case Tag::Tagged: return tagged(t, v, at);
    // Already dealt with at the top; the case is here so that the switch names every tag.
    case Tag::Optional: break;
  }
  return invalid_type(v, t);
}

}  // namespace

// A null `value` means that the argument was not given: an optional type then yields null, other
// types an error. `repeated` is the place that matches the root of `value`.
Result<Json> decode(const Type& t, const Json* value, RepeatedKeys::Place repeated) {
  return decode_at(t, value, repeated);
}

}  // namespace tk::cmd
