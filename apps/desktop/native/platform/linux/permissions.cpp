#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/permissions.h"

namespace platform {
namespace {

std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
stand_in::Grants& state() {
  static auto* g = new stand_in::Grants;
  return *g;
}
int& requests() {
  static int n = 0;
  return n;
}

stand_in::Grants snapshot() {
  std::lock_guard lock(mu());
  return state();
}

}  // namespace

void stand_in::set_grants(Grants grants) {
  std::lock_guard lock(mu());
  state() = std::move(grants);
  requests() = 0;
}
stand_in::Grants stand_in::grants() { return snapshot(); }
int stand_in::microphone_requests() {
  std::lock_guard lock(mu());
  return requests();
}

bool accessibility_trusted() { return snapshot().accessibility; }
bool screen_capture_preflight() { return snapshot().screen_capture; }

bool screen_capture_request() {
  std::lock_guard lock(mu());
  if (state().screen_capture_after_request) state().screen_capture = true;
  return state().screen_capture;
}

std::optional<int> microphone_status() { return snapshot().microphone; }

bool request_microphone(std::function<void(bool)> done) {
  std::optional<bool> answer;
  {
    std::lock_guard lock(mu());
    if (!state().microphone) return false;
    ++requests();
    answer = state().microphone_answer;
  }
  // The system answers on a queue of its own.
  if (answer) std::thread([done = std::move(done), granted = *answer] { done(granted); }).detach();
  return true;
}

int event_store_status(int entity) {
  auto g = snapshot();
  return entity == 0 ? g.calendar : g.reminders;
}

std::optional<int> automation_status(const std::string& bundle_id) {
  auto g = snapshot();
  if (g.automation_dies) throw std::runtime_error(*g.automation_dies);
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

}  // namespace platform

#include <atomic>

#include "platform/linux/stand_in/permissions.h"

namespace platform {
namespace {
std::atomic<int> g_trust_prompts{0};
}  // namespace

bool request_accessibility_trust() {
  const bool trusted = accessibility_trusted();
  // The system shows its prompt only when the grant is missing.
  if (!trusted) ++g_trust_prompts;
  return trusted;
}

int stand_in::accessibility_prompts() { return g_trust_prompts.load(); }
void stand_in::reset_accessibility_prompts() { g_trust_prompts = 0; }

}  // namespace platform
