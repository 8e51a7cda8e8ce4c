#pragma once
// Typing into the app in front through the clipboard, the other clipboard
// and keyboard services, and the clipboard watcher.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/command.h"
#include "util/clock.h"

namespace tk {
class App;
}

namespace insertion {

// The change count of the program's own latest write to the clipboard (-1:
// none yet), so the watcher passes over it.
inline std::atomic<int64_t> OWN_CHANGE{-1};
// Moves on with every watcher switch; a watcher runs only while it still
// holds the value it started with.
inline std::atomic<uint64_t> WATCH_GENERATION{0};

struct ClipboardText {
  std::optional<std::string> text;
  bool secret = false;
  bool other = false;
};
void to_json(tk::Json& j, const ClipboardText& clipboard);

struct Copied {
  std::string text;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  double at = 0;                           // milliseconds since 1970
  tk::Json detected = tk::Json::object();  // "found" and "language", written inline
};
void to_json(tk::Json& j, const Copied& copied);

enum class Inserted {
  Pasted,     // Command-V was posted; the old text comes back 0.6 s later
  NoGrant,    // no Accessibility grant: the text waits on the clipboard
  NotPosted,  // the key events could not be made: the text waits on the clipboard
};
// Puts the text on the clipboard and pastes it into the app in front; the
// restore waits on `clock` (the app's). Safe from any thread.
Inserted insert(const std::shared_ptr<velk::Clock>& clock, std::string_view text);
// Puts the text on the clipboard, as a copy of the person's.
void copy(std::string_view text);
bool press_return();
bool press_delete();
// Asks for the Accessibility grant with the system's prompt.
void request_trust();
ClipboardText read_clipboard();
// Starts (on) or stops the watcher; it ticks on the app's clock and reports
// copies on the app's "main" window.
void watch_clipboard(tk::App& app, bool on);
bool is_secret(const std::vector<std::string>& types);

// One pass of the watcher after its pause: looks at the clipboard when its
// change count moved past `last_seen` and hands a new copy, stamped with the
// clock's calendar time, to `emit`.
void watch_pass(int64_t& last_seen, const velk::Clock& clock, const std::function<void(const Copied&)>& emit);
// Waits on `clock`, at most `at_most`, until no restore of the person's
// clipboard waits; whether none does.
bool await_restore(velk::Clock& clock, velk::Clock::duration at_most);
// How many texts the program has written to the clipboard (insertions,
// restores and copies); moves on with each.
uint64_t own_writes();
// What another app copied, taken under the insertions' lock: its plain text
// and whether it was marked secret. The clipboard is then cleared and
// `old_text` (with `secrets` declared) put back. Nothing, and nothing
// touched, when the program wrote the clipboard since `writes_before`.
struct TakenCopy {
  std::optional<std::string> text;
  bool secret = false;
};
std::optional<TakenCopy> take_copy(uint64_t writes_before, const std::optional<std::string>& old_text,
                                   const std::vector<std::string>& secrets);
// Whether a restore of the person's clipboard still waits.
bool restore_pending();

}  // namespace insertion
