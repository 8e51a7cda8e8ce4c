/*
 * Shows a title and line as the system's now-playing entry and sends presses of the media controls
 * to the app as events. `voice_now_playing` notes the app, then has `start` or `stop` run on the
 * main thread. The handlers held between the two are shared under one mutex.
 */
#include "audio/speaking.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/remote_commands.h"

namespace speaking {

namespace {

namespace remote = platform::remote;

struct Target {
  remote::Command command;
  const char* word;
};

// Three commands give the same word, so listeners of the event need to know only "pause" and
// "next".
constexpr std::array<Target, 4> kTargets{{
    {remote::Command::toggle_play_pause, "pause"},
    {remote::Command::pause, "pause"},
    {remote::Command::stop, "pause"},
    {remote::Command::next_track, "next"},
}};

// The handlers held while she is shown, in the order they were added.
struct Targets {
  std::mutex mu;
  std::vector<std::pair<remote::Command, remote::Token>> held;
};

Targets& targets() {
  // Never deleted, so the mutex and list stay valid for calls made while the program exits.
  static auto* t = new Targets;
  return *t;
}

// Set by the first call, cleared when that handle goes (a test's app; the
// program's never does).
std::atomic<tk::App*> APP{nullptr};

// The caller holds `t.mu`.
void remove_all(Targets& t) {
  for (const auto& [command, token] : t.held) remote::remove_handler(command, token);
  t.held.clear();
}

}  // namespace

velk::Result<void> voice_now_playing(tk::App& app, bool on, const std::string& title, const std::string& line) {
  tk::App* none = nullptr;
  if (APP.compare_exchange_strong(none, &app)) {
    app.on_teardown([&app] {
      tk::App* mine = &app;
      if (!APP.compare_exchange_strong(mine, nullptr)) return;
      std::lock_guard lock(targets().mu);
      remove_all(targets());
    });
  }
  // Title and line are copied because posted work can run after this call has returned.
  velk::OnceFn<void()> work = [on, title, line] {
    if (on) {
      start(title, line);
    } else {
      stop();
    }
  };
  if (app.on_main_thread()) {
    work();
    return {};
  }
  return app.post_to_main(std::move(work));
}

void start(const std::string& title, const std::string& line) {
  auto& t = targets();
  std::lock_guard lock(t.mu);
  // A repeated start keeps the handlers and only renews the entry; adding them again would send
  // each press twice.
  if (t.held.empty()) {
    for (const auto& target : kTargets) {
      remote::enable(target.command);
      const char* word = target.word;
      const remote::Token token = remote::add_handler(target.command, [word] {
        // The app is looked up at each press, so a handler does nothing once the app is gone.
        if (tk::App* app = APP.load()) (void)app->emit(kEvent, tk::Json(word));
      });
      t.held.emplace_back(target.command, token);
    }
  }
  remote::set_entry(remote::Entry{title, line, 1.0});
  remote::set_playback_state(remote::PlaybackState::playing);
}

void stop() {
  auto& t = targets();
  std::lock_guard lock(t.mu);
  remove_all(t);
  remote::set_entry(std::nullopt);
  remote::set_playback_state(remote::PlaybackState::stopped);
}

}  // namespace speaking
