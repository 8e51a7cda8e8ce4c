#pragma once
// The grants and facts the in-memory permissions answer with, which the
// stand-in's controls set.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::world {

struct Grants {
  bool accessibility = false;
  bool screen_capture = false;
  bool screen_capture_after_request = false;
  std::optional<int> microphone = 0;
  std::optional<bool> microphone_answer;                               // what a request answers; nothing: never answers
  std::vector<std::pair<std::string, std::optional<int>>> automation;  // bundle id -> status
  std::optional<uint32_t> displays = 1;                                // nothing: the system errs
  double idle_seconds = 0;
  std::vector<std::string> localizations{"en"};
  std::vector<std::string> languages{"en-US"};
  // When set, the display list and the automation check throw this text, as
  // a system call that dies would.
  std::optional<std::string> displays_die;
  std::optional<std::string> automation_dies;
};

struct Permissions {
  std::mutex mu;
  Grants grants;
  int microphone_requests = 0;
  std::atomic<int> trust_prompts{0};
};

// What the program starts with: with an X display (`display`, as DISPLAY
// gives it) the screen can be captured, so the capture grant reads as given.
Grants initial_grants(const char* display);

// Never destroyed: threads still running at exit may ask.
Permissions& permissions();

}  // namespace platform::world
