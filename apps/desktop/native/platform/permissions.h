#pragma once
// The grants macOS keeps for the program, and a few facts about the Mac, as
// the system reports them (raw statuses; the callers put them into words).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

bool accessibility_trusted();  // no prompt
// AXIsProcessTrustedWithOptions with the prompt: the system asks the person
// when the grant is missing. Answers whether the program is trusted now.
bool request_accessibility_trust();
bool screen_capture_preflight();  // no prompt
bool screen_capture_request();    // may prompt
// The audio-capture authorization status; nothing when the capture class is
// not available.
std::optional<int> microphone_status();
// Asks for the microphone; `done` runs once with the answer, on a thread of
// the system's, possibly long after. False at once when the class is missing.
bool request_microphone(std::function<void(bool granted)> done);
// The Apple Events automation status for a bundle identifier, never
// prompting; nothing when the target cannot be described.
std::optional<int> automation_status(const std::string& bundle_id);
// The active displays: a count, or the system's error code.
velk::Result<uint32_t> active_display_count();
double seconds_since_last_input();
std::vector<std::string> app_localizations();
std::vector<std::string> preferred_languages();

}  // namespace platform
