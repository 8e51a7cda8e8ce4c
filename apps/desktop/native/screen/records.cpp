/*
 * Decodes a window frame and a single step from JSON, the step's "do" choosing which variant is
 * filled.
 */
#include "screen/records.h"

namespace arrange {

void from_json(const tk::Json& j, Rect& r) {
  r = Rect{j.at("x").get<double>(), j.at("y").get<double>(), j.at("width").get<double>(), j.at("height").get<double>()};
}

}  // namespace arrange

namespace ui {

void from_json(const tk::Json& j, Step& s) {
  const auto does = j.at("do").get<std::string>();
  // Read only in the branches that call it, since a key step names no control.
  const auto control = [&] { return j.at("control").get<uint64_t>(); };
  if (does == "press") {
    s.step = Press{control()};
  } else if (does == "type") {
    s.step = TypeText{control(), j.at("text").get<std::string>()};
  } else if (does == "pick") {
    s.step = Pick{control(), j.at("option").get<std::string>()};
  } else if (does == "key") {
    s.step = Key{j.at("key").get<std::string>()};
  } else if (does == "scroll") {
    s.step = Scroll{control(), j.at("down").get<bool>()};
  } else {
    // Takes whatever "do" is left, so a new kind of step needs its own branch above.
    s.step = Focus{control()};
  }
}

}  // namespace ui
