/*
 * Turns key events into key states for the pages. Both monitors call on_key_event, which has
 * report judge the event against the held flag, stores the flag after a modifier change and emits
 * the state, if there is one. install adds the local monitor at once; the global one follows at
 * once too, or when a polling waiter sees the Accessibility grant. The handlers hold the app by
 * reference, so monitors and waiter are given up at its teardown.
 */
#include "shell/keys.h"

#include "platform/permissions.h"
#include "util/log.h"
#include "util/periodic.h"

namespace keys {
namespace {

// True when at least one bit of the mask is set, so several keys can be tested at once.
bool has(uint64_t flags, uint64_t bit) { return (flags & bit) != 0; }

KeyState modifiers(const platform::KeyEvent& e) {
  KeyState s;
  const uint64_t f = e.modifier_flags;
  s.control = has(f, kControl);
  s.option = has(f, kOption);
  s.command = has(f, kCommand);
  s.shift = has(f, kShift);
  s.right_option = has(f, kRightOption);
  s.right_command = has(f, kRightCommand);
  // The event's time is in seconds: 12.5 becomes 12500 ms.
  s.at = e.timestamp * 1000.0;
  return s;
}

void send(tk::App& app, const KeyState& state) {
  if (auto sent = app.emit("velkos://keys", tk::Json(state)); !sent.ok())
    velk::log("velkos://keys", "could not reach the webview: {}", sent.error());
}

// Monitors last as long as the program; a handle that goes away takes its
// monitors with it.
void remove_on_teardown(tk::App& app, uint64_t monitor) {
  app.on_teardown([monitor] { platform::remove_key_monitor(monitor); });
}

}  // namespace

void to_json(tk::Json& j, const KeyState& s) {
  j = tk::Json::object();
  j["fnDown"] = s.fn_down;
  j["control"] = s.control;
  j["option"] = s.option;
  j["command"] = s.command;
  j["shift"] = s.shift;
  j["rightOption"] = s.right_option;
  j["rightCommand"] = s.right_command;
  j["otherKey"] = s.other_key;
  j["at"] = s.at;
}

Report report(const platform::KeyEvent& e, bool trigger_held) {
  const uint64_t f = e.modifier_flags;
  switch (e.type) {
    case platform::kFlagsChanged: {
      KeyState s = modifiers(e);
      s.fn_down = has(f, kFunction);
      // Letting go of one trigger while another is down keeps the hold: from 0x800040 to 0x40 the
      // result is still true.
      return {s, has(f, kFunction | kRightOption | kRightCommand)};
    }
    // A key press hands back the hold it was given, so only modifier changes can start or end one.
    case platform::kKeyDown: {
      if (!trigger_held) return {std::nullopt, false};
      KeyState s = modifiers(e);
      s.other_key = true;
      // A trigger is held; unless it is a right-hand key, it is fn.
      s.fn_down = has(f, kFunction) || !has(f, kRightOption | kRightCommand);
      return {s, true};
    }
    default: return {std::nullopt, trigger_held};
  }
}

void on_key_event(tk::App& app, const platform::KeyEvent& event) {
  // Every key typed anywhere passes here once the global monitor is in:
  // with no trigger held it costs one load.
  if (event.type == platform::kKeyDown && !TRIGGER_HELD.load()) return;
  const Report r = report(event, TRIGGER_HELD.load());
  if (event.type == platform::kFlagsChanged) TRIGGER_HELD.exchange(r.trigger_held);
  if (r.state) send(app, *r.state);
}

void install_global(tk::App& app) {
  if (!app.on_main_thread()) return;
  auto id = platform::add_global_key_monitor(kMask, [&app](const platform::KeyEvent& e) { on_key_event(app, e); });
  if (!id) {
    velk::log("keys", "AppKit refused the global fn monitor");
    return;
  }
  remove_on_teardown(app, *id);
}

void install(tk::App& app) {
  if (!app.on_main_thread()) return;
  if (platform::accessibility_trusted()) {
    install_global(app);
  } else {
    // The check returns true to keep waiting and false once it has posted the install, so the
    // global monitor is added once.
    auto waiter = velk::Periodic::start(
        "fn-key-trust", kTrustEvery, velk::Periodic::First::AtOnce,
        [&app] {
          if (!platform::accessibility_trusted()) return true;
          // Once the loop has ended there is nothing to install it into.
          (void)app.post_to_main([&app] { install_global(app); });
          return false;
        },
        app.clock());
    if (waiter.ok()) {
      // The teardown handler owns the waiter, whose check uses the app and must not outlive it.
      app.on_teardown([w = std::move(waiter).value()]() mutable { w.reset(); });
    } else {
      // Without the waiter only the global monitor is lost; the local one is still added below.
      velk::log("keys", "could not wait for the Accessibility grant: {}", waiter.error());
    }
  }
  auto id = platform::add_local_key_monitor(kMask, [&app](const platform::KeyEvent& e) { on_key_event(app, e); });
  if (!id) {
    velk::log("keys", "AppKit refused the local fn monitor");
    return;
  }
  remove_on_teardown(app, *id);
}

}  // namespace keys
