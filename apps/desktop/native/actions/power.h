#pragma once
// The internal battery: read on request, and sent to the main window as
// "velkos://power" whenever a power source changes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/power_sources.h"
#include "toolkit/command.h"

namespace tk {
class App;
}

namespace power {

struct Power {
  uint8_t percent = 0;
  bool charging = false;
  bool plugged = false;
  std::optional<uint32_t> minutes_left;
};
void to_json(tk::Json& j, const Power& p);

std::optional<bool> flag(const platform::PowerDescription& d, std::string_view key);
std::optional<int64_t> number(const platform::PowerDescription& d, std::string_view key);
std::optional<std::string> text(const platform::PowerDescription& d, std::string_view key);

// The first present internal battery, or nothing.
std::optional<Power> read();
// Keeps the app handle and sets up the change notice, once; a later call
// does nothing. Main thread.
void install(tk::App& app);
// On every change: the state to "main" as "velkos://power".
void changed();

}  // namespace power
