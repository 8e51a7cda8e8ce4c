#pragma once
// One step on a control of the last outline: press, type, pick, key, scroll
// or focus.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "screen/outline.h"
#include "screen/records.h"
#include "util/clock.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace ui {

struct Chord {
  uint16_t key = 0;
  uint64_t flags = 0;
  bool operator==(const Chord&) const = default;
};
// A key name with optional modifiers ("cmd+shift+k", "⌘⇧k", "Page Down").
std::optional<Chord> key_of(std::string_view name);

velk::Result<std::string> act(Memory& memory, const std::shared_ptr<velk::Clock>& clock, uint64_t generation,
                              const Step& step);

// The command's body.
velk::Result<std::string> mac_ui_act(tk::App& app, uint64_t generation, Step step);

}  // namespace ui
