#pragma once
// Grant and system-fact words, from the raw statuses the system reports.
#include <chrono>
#include <optional>
#include <string>

#include "toolkit/app.h"

namespace grants {

std::string microphone_word(std::optional<int> status);
std::string automation_word(std::optional<int> status);

// How long a microphone request waits for the person.
inline constexpr std::chrono::seconds kMicrophoneWait{300};

// Command bodies.
tk::Json accessibility_trusted();
tk::Json screen_recording_allowed();
tk::Json request_screen_recording();
tk::Json mac_microphone_access();
tk::Json mac_request_microphone(tk::App& app);
tk::Json mac_calendar_access();
tk::Json mac_todos_access();
tk::Json mac_automation();
tk::Json mac_about(tk::App& app);
tk::Json mac_languages();
tk::Json mac_display_count();
tk::Json mac_idle_seconds();

}  // namespace grants
