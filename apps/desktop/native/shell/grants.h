#pragma once
// Grant and system-fact words, from the raw statuses the system reports.
#include <chrono>
#include <optional>
#include <string>

namespace grants {

std::string microphone_word(std::optional<int> status);
std::string event_store_word(int status);
std::string automation_word(std::optional<int> status);

// How long a microphone request waits for the person.
inline constexpr std::chrono::seconds kMicrophoneWait{300};

}  // namespace grants
