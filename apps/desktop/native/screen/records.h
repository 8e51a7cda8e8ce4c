#pragma once
// The records the screen commands take, decoded from their checked JSON.
#include <cstdint>
#include <string>
#include <variant>

#include "toolkit/cmd/args.h"

namespace arrange {

// A window frame: the top-left corner and the size.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::rect;
};
void from_json(const tk::Json& j, Rect& r);

}  // namespace arrange

namespace ui {

// One step on a control of the outline, by its "do".
struct Press {
  uint64_t control = 0;
};
struct TypeText {
  uint64_t control = 0;
  std::string text;
};
struct Pick {
  uint64_t control = 0;
  std::string option;
};
struct Key {
  std::string key;
};
struct Scroll {
  uint64_t control = 0;
  bool down = false;
};
struct Focus {
  uint64_t control = 0;
};

struct Step {
  std::variant<Press, TypeText, Pick, Key, Scroll, Focus> step;
  static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::ui_step;
};
void from_json(const tk::Json& j, Step& s);

}  // namespace ui
