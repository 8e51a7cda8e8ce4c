/*
 * Answers permission and system queries from one in-memory state shared by the whole process.
 * Plain queries copy the grants under the mutex and work on the copy, so they return or throw with
 * no lock held. The screen and microphone requests lock the state itself, because they change it.
 */
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/linux/permissions_world.h"
#include "platform/permissions.h"

namespace platform {
namespace {

world::Permissions& p() { return world::permissions(); }

world::Grants snapshot() {
  std::lock_guard lock(p().mu);
  return p().grants;
}

}  // namespace

world::Grants world::initial_grants(const char* display) {
  Grants g;
  g.screen_capture = display != nullptr && *display != '\0';
  return g;
}

world::Permissions& world::permissions() {
  static auto* state = [] {
    auto* p = new Permissions;
    p->grants = initial_grants(std::getenv("DISPLAY"));
    return p;
  }();
  return *state;
}

bool accessibility_trusted() { return snapshot().accessibility; }
bool screen_capture_preflight() { return snapshot().screen_capture; }

bool screen_capture_request() {
  std::lock_guard lock(p().mu);
  // The grant sticks, so later preflights see it too; one already given is not taken away here.
  if (p().grants.screen_capture_after_request) p().grants.screen_capture = true;
  return p().grants.screen_capture;
}

std::optional<int> microphone_status() { return snapshot().microphone; }

// False means there is no microphone status: the request is not counted and `done` never runs.
// True promises no call either: with no answer set, `done` is dropped.
bool request_microphone(std::function<void(bool)> done) {
  std::optional<bool> answer;
  {
    std::lock_guard lock(p().mu);
    if (!p().grants.microphone) return false;
    ++p().microphone_requests;
    answer = p().grants.microphone_answer;
  }
  // The system answers on a queue of its own.
  if (answer) std::thread([done = std::move(done), granted = *answer] { done(granted); }).detach();
  return true;
}

std::optional<int> automation_status(const std::string& bundle_id) {
  auto g = snapshot();
  if (g.automation_dies) throw std::runtime_error(*g.automation_dies);
  // The first entry for an id wins; one listed without a status answers nothing, while an unlisted
  // id falls through to -600.
  for (const auto& [id, status] : g.automation)
    if (id == bundle_id) return status;
  return -600;  // not running
}

velk::Result<uint32_t> active_display_count() {
  auto g = snapshot();
  if (g.displays_die) throw std::runtime_error(*g.displays_die);
  if (!g.displays) return velk::Err{"1001"};
  return *g.displays;
}

double seconds_since_last_input() { return snapshot().idle_seconds; }
std::vector<std::string> app_localizations() { return snapshot().localizations; }
std::vector<std::string> preferred_languages() { return snapshot().languages; }

bool request_accessibility_trust() {
  const bool trusted = accessibility_trusted();
  // The system shows its prompt only when the grant is missing.
  if (!trusted) ++p().trust_prompts;
  return trusted;
}

}  // namespace platform
