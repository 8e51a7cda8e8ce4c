#pragma once
// Appearance, settings panes, places in Maps and calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace control {

// "on", "off" or "toggle": whether the Mac is dark afterwards.
velk::Result<bool> dark(std::string mode);
// The settings link of a pane name (exact), or nothing.
std::optional<std::string> settings_link(std::string_view pane);
// "maps://?q=" and the trimmed place encoded byte by byte; nothing for an
// empty place, one of more than 300 characters or one holding a control
// character.
std::optional<std::string> place_link(std::string_view place);
// "tel:" and the number's dial characters ("#" as "%23"); nothing unless 3
// to 20 ASCII digits are among them.
std::optional<std::string> call_link(std::string_view number);
// Hands the link to /usr/bin/open.
velk::Result<void> open(const std::string& link);

// Ends the keep-awake child there is, then, for `minutes` above 0, starts a
// new one for min(minutes, 720) minutes.
velk::Result<void> keep_awake(uint32_t minutes);
velk::Result<void> display_sleep();
// Posts Control-Command-Q; false without Accessibility or when the keystroke
// cannot be made.
bool lock_screen();
velk::Result<void> mac_lock_screen();

velk::Result<void> mac_open_settings(std::string pane);
velk::Result<void> mac_open_place(std::string place);
velk::Result<void> mac_call(std::string number);

}  // namespace control
