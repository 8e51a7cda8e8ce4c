/*
 * Carries out one step against the last outline and answers with a sentence about what was done,
 * or an error. act() copies the remembered control out of Memory under its lock, then branches on
 * the kind of step. Steps on a control work through accessibility calls on its element; keys and
 * pastes go to whichever app is in front, so they are sent only once remembered_in_front confirms
 * it is the right one. Sleeps on the clock give the app time to react before the next read or the
 * answer.
 */
#include "screen/steps.h"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/key_events.h"
#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/context.h"
#include "screen/insertion.h"
#include "toolkit/app.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace ui {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kCommand = 0x100000, kShift = 0x20000, kOption = 0x80000, kControl = 0x40000;
constexpr uint16_t kEscape = 53, kDelete = 51, kQ = 12;
constexpr size_t kMostTyped = 8000;
// The walk of a picked control's menu ends within the pages' 10 s for a step.
constexpr auto kMenuDeadline = 8s;
const char* const kHandsBusy = "Velk's hands are busy.";

std::string curly(std::string_view s) { return "\u201c" + std::string(s) + "\u201d"; }

bool set(const ax::Element& e, std::string_view name, const ax::Value& v) {
  return ax::set_attribute(e, name, v) == ax::Error::Success;
}
bool perform(const ax::Element& e, std::string_view name) { return ax::perform_action(e, name) == ax::Error::Success; }

// Gives back the error's text, so an empty result means the key was posted.
std::optional<std::string> press_key(uint16_t key, uint64_t flags) {
  // The stand-in and the Mac make the source and the events together.
  if (!platform::post_key_press(key, flags)) return "The key could not be made.";
  return std::nullopt;
}

// Best effort: failures are ignored and nothing is returned, so a caller about to send keys has to
// ask remembered_in_front afterwards.
void bring_forward(velk::Clock& clock, pid_t pid) {
  if (auto app = ax::application(pid); app && *app) {
    (void)ax::set_messaging_timeout(*app, 0.25f);
    (void)set(*app, "AXFrontmost", ax::Boolean{true});
    auto r = ax::copy_attribute(*app, "AXFocusedWindow");
    const ax::Element* window =
        r.error == ax::Error::Success && r.value ? std::get_if<ax::Element>(&*r.value) : nullptr;
    // Declared outside the branch because `window` may point into it until the raise below.
    ax::Read main;
    if (!window || !*window) {
      main = ax::copy_attribute(*app, "AXMainWindow");
      window = main.error == ax::Error::Success && main.value ? std::get_if<ax::Element>(&*main.value) : nullptr;
    }
    if (window && *window) (void)perform(*window, "AXRaise");
  }
  // Coming to the front takes effect in the other app after the calls return, so a check made at
  // once could still see the old one.
  clock.sleep_for(120ms);
}

// Keys and pastes go only to the app the outline was read from.
bool remembered_in_front(pid_t pid, const std::string& bundle_id) {
  // The bundle id is compared too, because the system can give the pid of an app that quit to
  // another one.
  auto front = platform::frontmost_app();
  return front && front->pid == pid && front->bundle_id.value_or("") == bundle_id;
}

// A chord that quits or throws away is the person's to press.
bool theirs(const Chord& c) {
  if (c.key == kQ && (c.flags & kCommand)) return true;
  // Command-Delete alone passes; it is Shift or Option on top that makes it one to refuse, as in
  // Command-Shift-Delete, which empties the Trash in the Finder.
  if (c.key == kDelete && (c.flags & kCommand) && (c.flags & (kShift | kOption))) return true;
  // Command-Option-Escape opens the Force Quit window.
  return c.key == kEscape && (c.flags & kCommand) && (c.flags & kOption);
}

// Holds copies, so an outline that replaces the remembered one during a step can't pull the
// control away from it.
struct Found {
  UiControl control;
  Ax element;
};

}  // namespace

// Strips modifier prefixes until none fits, in whatever order they come, and needs the rest to be
// exactly one known key. "Cmd + Shift + T" becomes "cmd+shift+t", then "t" with both flags set,
// which is code 17.
std::optional<Chord> key_of(std::string_view name) {
  std::string s;
  for (char c : velk::text::lower_case(velk::text::trim(name)))
    if (c != ' ') s += c;
  struct Prefix {
    std::string_view text;
    uint64_t flag;
  };
  static constexpr std::array<Prefix, 12> kPrefixes = {{{"cmd+", kCommand},
                                                        {"command+", kCommand},
                                                        {"\u2318", kCommand},
                                                        {"shift+", kShift},
                                                        {"\u21e7", kShift},
                                                        {"option+", kOption},
                                                        {"alt+", kOption},
                                                        {"\u2325", kOption},
                                                        {"ctrl+", kControl},
                                                        {"control+", kControl},
                                                        {"\u2303", kControl},
                                                        {"", 0}}};
  uint64_t flags = 0;
  std::string_view rest = s;
  for (bool again = true; again;) {
    again = false;
    for (const auto& p : kPrefixes) {
      // The empty row has to be skipped: it would match every time without shortening `rest`, and
      // the loop would never end.
      if (!p.text.empty() && rest.substr(0, p.text.size()) == p.text) {
        flags |= p.flag;
        rest.remove_prefix(p.text.size());
        again = true;
        break;
      }
    }
  }
  struct Name {
    std::string_view name;
    uint16_t code;
  };
  static constexpr std::array<Name, 16> kNames = {{{"return", 36},
                                                   {"enter", 36},
                                                   {"tab", 48},
                                                   {"space", 49},
                                                   {"delete", 51},
                                                   {"backspace", 51},
                                                   {"escape", 53},
                                                   {"esc", 53},
                                                   {"home", 115},
                                                   {"pageup", 116},
                                                   {"forwarddelete", 117},
                                                   {"end", 119},
                                                   {"pagedown", 121},
                                                   {"left", 123},
                                                   {"right", 124},
                                                   {"down", 125}}};
  for (const auto& n : kNames)
    if (rest == n.name) return Chord{n.code, flags};
  if (rest == "up") return Chord{126, flags};
  // The ANSI layout's keys by code; 10 and 36 have no character here.
  static constexpr std::string_view kChars[48] = {"a", "s", "d", "f", "h", "g", "z",  "x", "c", "v", "",  "b",
                                                  "q", "w", "e", "r", "y", "t", "1",  "2", "3", "4", "6", "5",
                                                  "=", "9", "7", "-", "8", "0", "]",  "o", "u", "[", "i", "p",
                                                  "",  "l", "j", "'", "k", ";", "\\", ",", "/", "n", "m", "."};
  // Asking for one byte keeps the empty slots of the table from matching. A bare "cmd+" leaves
  // nothing here and so gives no chord.
  if (rest.size() == 1)
    for (uint16_t code = 0; code < 48; ++code)
      if (kChars[code] == rest) return Chord{code, flags};
  return std::nullopt;
}

// The clock comes as a shared_ptr because insertion::insert takes it that way; the rest of the
// step uses it by reference.
velk::Result<std::string> act(Memory& memory, const std::shared_ptr<velk::Clock>& clock, uint64_t generation,
                              const Step& step) {
  if (!platform::accessibility_trusted()) return velk::Err{"accessibility"};
  std::string app;
  std::string bundle_id;
  pid_t pid = 0;
  std::optional<Found> found;
  std::optional<std::string> refused;
  const bool is_key = std::holds_alternative<Key>(step.step);
  {
    // Held only while the outline is checked and copied from. The slow calls and sleeps come after
    // it is released, so a new outline can be stored meanwhile.
    std::lock_guard lock(memory.last_mu);
    if (memory.last_broken) return velk::Err{kHandsBusy};
    if (!memory.last) return velk::Err{"Look at the window first."};
    // Control numbers mean something only within the outline that gave them; in a newer one the
    // same number may be another control.
    if (memory.last->generation != generation)
      return velk::Err{"stale: the window was read again since; look at it again before the next step."};
    app = memory.last->app;
    bundle_id = memory.last->bundle_id;
    pid = memory.last->pid;
    if (!is_key) {
      const uint64_t id = std::visit(
          [](const auto& s) -> uint64_t {
            // Key has no `control`, yet the visitor must compile for it too; a key step never gets
            // here.
            if constexpr (requires { s.control; }) {
              return s.control;
            } else {
              return 0;
            }
          },
          step.step);
      const auto& controls = memory.last->controls;
      // Zero has to be refused as well, because id - 1 below is unsigned and would wrap around.
      if (id < 1 || id > controls.size())
        return velk::Err{"There is no control " + std::to_string(id) + " in what was read."};
      found.emplace(Found{controls[id - 1].first, controls[id - 1].second});
    }
  }
  auto& c = *clock;
  const auto on = [&](const Found& f) { return curly(f.control.label); };

  if (const auto* key = std::get_if<Key>(&step.step)) {
    auto chord = key_of(key->key);
    if (!chord) return velk::Err{curly(key->key) + " isn't a key Velk knows."};
    // Refused before the app is brought forward, so a chord that won't be pressed doesn't disturb
    // what is in front.
    if (theirs(*chord)) return velk::Err{"That key is theirs to press."};
    bring_forward(c, pid);
    if (!remembered_in_front(pid, bundle_id))
      return velk::Err{app + " didn't come to the front, so no key was pressed and nothing was pasted."};
    if (auto error = press_key(chord->key, chord->flags)) return velk::Err{*error};
    c.sleep_for(250ms);
    return "Pressed " + key->key + " in " + app + ".";
  }

  const Found& f = *found;
  const ax::Element& e = f.element.element();
  const std::string& kind = f.control.kind;

  if (std::holds_alternative<Press>(step.step)) {
    // These are the states recorded when the outline was read, not asked again now.
    const auto& states = f.control.states;
    if (std::find(states.begin(), states.end(), "disabled") != states.end())
      return velk::Err{on(f) + " can't be pressed right now."};
    bool done = false;
    if (kind == "row" || kind == "cell") {
      // Rows and cells are tried by selection first and pressed only if they refuse it. Here and
      // below, || stops at the first call that succeeds, so the control is not acted on twice.
      done = set(e, "AXSelected", ax::Boolean{true}) || perform(e, "AXPress");
    } else {
      done = perform(e, "AXPress") || perform(e, "AXConfirm") || perform(e, "AXPick");
    }
    if (!done) return velk::Err{app + " didn't take the press on " + on(f) + "."};
    c.sleep_for(250ms);
    return "Pressed " + kind + " " + on(f) + " in " + app + ".";
  }

  if (const auto* type = std::get_if<TypeText>(&step.step)) {
    // Checks the remembered kind and also the element as it is now, since a field may have become
    // secure after the outline was read.
    if (kind == "password field" || context::is_secure(e)) return velk::Err{"Velk never types into password fields."};
    if (velk::text::scalar_count(type->text) > kMostTyped) return velk::Err{"That is too much to type in one go."};
    bring_forward(c, pid);
    (void)set(e, "AXFocused", ax::Boolean{true});
    // Replaces the whole content in one call, without keys or the clipboard.
    const bool took = set(e, "AXValue", ax::Text{type->text});
    c.sleep_for(250ms);
    const std::string typed = "Typed into " + kind + " " + on(f) + " in " + app + ".";
    if (took) {
      const auto back = context::text_attribute(e, "AXValue");
      // An app can accept the value without showing it, so success counts only if the text is read
      // back. It is trimmed and searched for within the field, which allows for dropped outer
      // spaces or added text.
      if (back && back->find(velk::text::trim(type->text)) != std::string::npos) return typed;
    }
    // Reached when the value was refused or didn't show up. The text is pasted instead, and a
    // paste lands in whatever app is in front.
    if (!remembered_in_front(pid, bundle_id))
      return velk::Err{app + " didn't come to the front, so no key was pressed and nothing was pasted."};
    switch (insertion::insert(clock, type->text)) {
      case insertion::Inserted::NoGrant: return velk::Err{"Typing needs Accessibility for Velk."};
      case insertion::Inserted::NotPosted:
        return velk::Err{"Velk couldn't paste into " + kind + " " + on(f) + " in " + app +
                         "; the text is on the clipboard."};
      case insertion::Inserted::Pasted: break;
    }
    c.sleep_for(250ms);
    return typed;
  }

  if (const auto* pick = std::get_if<Pick>(&step.step)) {
    // Taken before the menu is opened, so opening it and the wait for it to appear count toward
    // the 8 seconds.
    const auto deadline = c.now() + kMenuDeadline;
    // A combo box may take the text directly, with no menu opened. If it refuses, it is handled
    // like the other menus below.
    if (kind == "combo box" && set(e, "AXValue", ax::Text{pick->option}))
      return "Set " + on(f) + " to " + curly(pick->option) + " in " + app + ".";
    if (!perform(e, "AXPress") && !perform(e, "AXShowMenu")) return velk::Err{on(f) + " didn't open its options."};
    // The menu's items can be read only once the app has put them up.
    c.sleep_for(350ms);
    auto option = menu_option(e, pick->option, [&] { return c.now() >= deadline; });
    // When nothing was picked the menu is still open over the app. Escape closes it, but is sent
    // only if that app is in front.
    const auto close_menu = [&] {
      bring_forward(c, pid);
      if (remembered_in_front(pid, bundle_id)) (void)press_key(kEscape, 0);
    };
    if (option.late) {
      close_menu();
      return velk::Err{"The menu of " + on(f) + " in " + app + " took too long to read, so nothing was pressed."};
    }
    if (option.item) {
      // `item` may be the partial match, so the answer repeats the option as it was asked for, not
      // the title that was pressed.
      if (!perform(*option.item, "AXPress")) return velk::Err{app + " didn't take " + curly(pick->option) + "."};
      c.sleep_for(250ms);
      return "Picked " + curly(pick->option) + " in " + on(f) + " in " + app + ".";
    }
    close_menu();
    std::string options;
    // Lists the titles menu_option collected, at most 20, so the caller can ask again with one
    // that exists.
    for (size_t i = 0; i < option.titles.size(); ++i) options += (i ? ", " : "") + option.titles[i];
    return velk::Err{on(f) + " has no option " + curly(pick->option) + ". Its options: " + options + "."};
  }

  if (const auto* scroll = std::get_if<Scroll>(&step.step)) {
    auto bar = scroll_bar(e);
    if (!bar) return velk::Err{on(f) + " doesn't scroll."};
    // A position that can't be read counts as 0, the top, as does one that isn't finite.
    double value = Ax(*bar).number("AXValue").value_or(0);
    if (!std::isfinite(value)) value = 0;
    // Moves by 0.3 of the range and stops at its ends: from 0.5 down gives 0.8, from 0.8 down
    // gives 1.0, from 0.2 up gives 0.0.
    value = scroll->down ? std::min(value + 0.3, 1.0) : std::max(value - 0.3, 0.0);
    if (!set(*bar, "AXValue", ax::Number{value})) return velk::Err{on(f) + " didn't scroll."};
    c.sleep_for(250ms);
    return std::string("Scrolled ") + (scroll->down ? "down" : "up") + " in " + app + ".";
  }

  // Focus.
  bring_forward(c, pid);
  // No key or paste follows, so whether the app really came to the front isn't checked here.
  if (!set(e, "AXFocused", ax::Boolean{true})) return velk::Err{on(f) + " didn't take the focus."};
  return "Moved to " + kind + " " + on(f) + " in " + app + ".";
}

velk::Result<std::string> mac_ui_act(tk::App& app, uint64_t generation, Step step) {
  // The same Memory that mac_ui_outline fills, which is how a step finds the controls of an
  // earlier outline.
  auto memory = app.state<Memory>();
  if (!memory) return velk::Err{kHandsBusy};
  return act(*memory, app.clock(), generation, step);
}

}  // namespace ui
