#pragma once
// The watched field: the text field a dictation went into, read again later
// or taken back out. Positions and lengths count UTF-16 code units.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/accessibility.h"
#include "screen/watched_field.h"
#include "toolkit/command.h"
#include "util/clock.h"

namespace field {

struct FieldText {
  std::string value;
  std::optional<int64_t> caret;
};
void to_json(tk::Json& j, const FieldText& text);

// Forgets the kept field, then keeps the front app's focused text field and
// answers its text and caret; nothing when there is no such field.
std::optional<FieldText> watch(WatchedField& state);
// The kept field's text now; nothing when none is kept or it cannot be read.
std::optional<std::string> read(WatchedField& state);
// Takes `length` units at `start` out of the kept field when they are still
// exactly `expected`, waiting for the app on `clock`. Nothing on success,
// else the sentence for the person.
std::optional<std::string> remove(WatchedField& state, velk::Clock& clock, size_t start, size_t length,
                                  std::string_view expected);

std::optional<std::string> text_of(const platform::ax::Element& element);
std::optional<std::pair<int64_t, int64_t>> range_of(const platform::ax::Element& element);
std::optional<int64_t> caret_of(const platform::ax::Element& element);
bool is_focused(const platform::ax::Element& element);
bool set(const platform::ax::Element& element, std::string_view name, const platform::ax::Value& value);
// The text's code units in [start, start + length) as text; nothing when out
// of range.
std::optional<std::string> units(std::string_view text, size_t start, size_t length);
// The text without those code units; nothing when out of range.
std::optional<std::string> without(std::string_view text, size_t start, size_t length);
// Waits (at most eight pauses of 60 ms on `clock`) for the element's text to
// become `awaited`; answers the last text read.
std::optional<std::string> settle(const platform::ax::Element& element, const std::string& awaited, velk::Clock& clock);

}  // namespace field
