/*
 * Turns another app's accessibility tree into a numbered list of controls plus the loose text
 * around them. outline() resolves the app and its window, then walks the elements depth first with
 * an explicit stack; kind_of decides what counts as a control, and label_of or words_inside names
 * it. Each listed control is kept beside its element and, once the walk ends, stored in Memory
 * under a fresh generation that a later step must quote. scroll_bar and menu_option take no part
 * in the walk: they look up what a scroll or pick step needs.
 */
#include "screen/outline.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/arrange.h"
#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/arrange.h"
#include "screen/context.h"
#include "toolkit/app.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace ui {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr float kMessageTimeout = 0.25f;
// Bounds on one outline: elements examined, depth below the window, controls listed, texts kept.
// When one of them cuts something off, `truncated` is set so the reader knows the list may be
// partial.
constexpr size_t kMostElements = 4000;
constexpr int kDeepest = 48;
constexpr size_t kMostControls = 160;
constexpr size_t kMostTexts = 60;
// A per-read timeout bounds one read, not the walk: the walk has its own.
constexpr auto kWalkDeadline = 10s;
const char* const kBusy = "Velk's hands are busy.";

std::optional<std::string> text_of(const Ax& e, std::string_view name) {
  return context::text_attribute(e.element(), name);
}

// An element waiting to be visited. `inside` is true below a row or cell, where loose text and
// nested cells are not listed on their own because the row's label draws on them.
struct Entry {
  Ax element;
  int depth;
  bool inside;
};

// Runs `fn` under the lock; a holder that throws marks the lock broken.
template <class Fn>
bool under(std::mutex& mu, bool& broken, Fn&& fn) {
  // The flag is read under the same lock that guards the data, and nothing here clears it, so
  // after one throw later callers are turned away instead of working on a half-made change.
  std::lock_guard lock(mu);
  if (broken) return false;
  try {
    fn();
    return true;
  } catch (...) {
    broken = true;
    return false;
  }
}

}  // namespace

void to_json(tk::Json& j, const UiControl& c) {
  j = tk::Json::object();
  j["id"] = c.id;
  j["kind"] = c.kind;
  j["label"] = c.label;
  // Left out when absent, so a control without a value differs from one whose value is empty.
  if (c.value) j["value"] = *c.value;
  j["states"] = c.states;
}

void to_json(tk::Json& j, const UiOutline& o) {
  j = tk::Json::object();
  j["app"] = o.app;
  j["bundle"] = o.bundle;
  j["window"] = o.window;
  j["generation"] = o.generation;
  j["controls"] = o.controls;
  j["texts"] = o.texts;
  j["truncated"] = o.truncated;
}

// Three answers: true, false, or nothing when the attribute can't be read or has another type.
// Callers write == true or != false to choose which way the unknown case falls.
std::optional<bool> Ax::flag(std::string_view name) const {
  auto r = ax::copy_attribute(element_, name);
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  if (const auto* b = std::get_if<ax::Boolean>(&*r.value)) return b->value;
  if (const auto* n = std::get_if<ax::Number>(&*r.value)) {
    // Read as a signed 64-bit integer.
    if (!std::isfinite(n->value) || std::fabs(n->value) >= 9.2e18) return std::nullopt;
    // The check above keeps this cast defined, as 9.2e18 lies just under 2^63 (about 9.22e18). The
    // fraction is dropped first, so 0.5 reads as false while 1 and -1 read as true.
    return static_cast<int64_t>(n->value) != 0;
  }
  return std::nullopt;
}

// Booleans become 1 or 0, so a checkbox that answers with a boolean compares the same as one that
// answers with a number.
std::optional<double> Ax::number(std::string_view name) const {
  auto r = ax::copy_attribute(element_, name);
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  if (const auto* n = std::get_if<ax::Number>(&*r.value)) return n->value;
  if (const auto* b = std::get_if<ax::Boolean>(&*r.value)) return b->value ? 1.0 : 0.0;
  return std::nullopt;
}

// An element that can't be read gives an empty list, the same as one without children, so a walk
// just moves on to the next entry.
std::vector<Ax> Ax::children() const {
  std::vector<Ax> out;
  auto r = ax::copy_attribute(element_, "AXChildren");
  if (r.error != ax::Error::Success || !r.value) return out;
  auto* list = std::get_if<ax::Elements>(&*r.value);
  if (!list) return out;
  out.reserve(list->size());
  for (auto& child : *list) {
    if (!child) continue;
    (void)ax::set_messaging_timeout(child, kMessageTimeout);
    out.emplace_back(std::move(child));
  }
  return out;
}

// The name of a control may sit in a separate element beside it. Its value is tried before its
// title because static text carries its words in AXValue.
std::optional<std::string> Ax::titled_by() const {
  auto r = ax::copy_attribute(element_, "AXTitleUIElement");
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  const auto* e = std::get_if<ax::Element>(&*r.value);
  if (!e || !*e) return std::nullopt;
  if (auto v = context::text_attribute(*e, "AXValue")) return v;
  return context::text_attribute(*e, "AXTitle");
}

// Three roles are refined by subrole and come first; the others go by the table. Nothing means the
// role is not a control, though outline() still walks its children. The returned words are
// compared literally by is_field, outline() and the steps, so changing one here means changing it
// there too.
std::optional<std::string> kind_of(std::string_view role, const std::optional<std::string>& subrole) {
  const std::string_view sub = subrole ? std::string_view(*subrole) : std::string_view();
  struct Row {
    std::string_view role, kind;
  };
  if (role == "AXCheckBox") return sub == "AXSwitch" ? "switch" : sub == "AXToggle" ? "toggle" : "checkbox";
  if (role == "AXRadioButton") return sub == "AXTabButton" ? "tab" : "radio button";
  if (role == "AXTextField") {
    if (sub == "AXSecureTextField") return "password field";
    return sub == "AXSearchField" ? "search field" : "text field";
  }
  // The size is written out and must match the rows: a spare entry would be empty and would match
  // an empty role.
  static constexpr std::array<Row, 17> kRows = {{{"AXButton", "button"},
                                                 {"AXPopUpButton", "pop-up menu"},
                                                 {"AXMenuButton", "menu button"},
                                                 {"AXMenuItem", "menu item"},
                                                 {"AXComboBox", "combo box"},
                                                 {"AXSecureTextField", "password field"},
                                                 {"AXTextArea", "text area"},
                                                 {"AXDateField", "date field"},
                                                 {"AXColorWell", "color well"},
                                                 {"AXSlider", "slider"},
                                                 {"AXStepper", "stepper"},
                                                 {"AXIncrementor", "stepper"},
                                                 {"AXDisclosureTriangle", "disclosure triangle"},
                                                 {"AXLink", "link"},
                                                 {"AXScrollArea", "scroll area"},
                                                 {"AXRow", "row"},
                                                 {"AXCell", "cell"}}};
  for (const auto& r : kRows)
    if (r.role == role) return std::string(r.kind);
  return std::nullopt;
}

// Kinds whose AXValue is what was entered into them. label_of won't use that value as a name, and
// outline() reports it as the control's value, except for a password field.
bool is_field(std::string_view kind) {
  return kind == "text area" || kind == "combo box" || kind == "text field" || kind == "date field" ||
         kind == "search field" || kind == "password field";
}

// The first source that answers wins, so the order matters: visible title and description first,
// the identifier, which is written for programs and not for people, last.
std::optional<std::string> label_of(const Ax& e, std::string_view kind) {
  std::optional<std::string> found = text_of(e, "AXTitle");
  if (!found) found = text_of(e, "AXDescription");
  // A field's value is its content. Taken as a name, it would show typed text as the label, even
  // that of a password field.
  if (!found && !is_field(kind)) found = text_of(e, "AXValue");
  if (!found) found = text_of(e, "AXPlaceholderValue");
  if (!found) found = e.titled_by();
  if (!found) found = text_of(e, "AXHelp");
  if (!found) found = text_of(e, "AXIdentifier");
  if (!found) return std::nullopt;
  auto clipped = clip(*found, 80);
  // Clipping may leave nothing; that counts as no label, and the later sources are not tried
  // again.
  if (clipped.empty()) return std::nullopt;
  return clipped;
}

// Depth 0 reads the children of `e`, so depth 4 reaches the fifth level down. `words` is shared by
// the whole recursion, which is how three words found in one branch stop the others too.
void words_inside(const Ax& e, int depth, std::vector<std::string>& words, const std::function<bool()>& expired) {
  if (depth > 4 || words.size() >= 3) return;
  for (const auto& child : e.children()) {
    if (words.size() >= 3) return;
    if (expired && expired()) return;
    // Skips a secure element together with everything beneath it, so its contents can't end up in
    // a row's label.
    if (context::is_secure(child.element())) continue;
    const auto role = text_of(child, "AXRole");
    if (role == "AXStaticText" || role == "AXTextField") {
      auto w = text_of(child, "AXValue");
      if (!w) w = text_of(child, "AXTitle");
      if (w) {
        words.push_back(clip(*w, 40));
        // A text that gave its words is not searched further; one with neither value nor title
        // falls through to the recursion below.
        continue;
      }
    }
    words_inside(child, depth + 1, words, expired);
  }
}

std::optional<std::string> plain_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Catches negative zero as well, which would otherwise print as "-0".
  if (value == 0) return "0";
  // Fixed notation can run long: the smallest double, about 5e-324, takes 326 characters, so 400
  // leaves room for a sign as well.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buf, end);
}

std::optional<ax::Element> scroll_bar(const ax::Element& element) {
  ax::Element at = element;
  for (int i = 0; i < 8 && at; ++i) {
    if (context::text_attribute(at, "AXRole") == "AXScrollArea") {
      auto r = ax::copy_attribute(at, "AXVerticalScrollBar");
      // The nearest scroll area settles the answer. If its bar can't be read, the search does not
      // go on to an outer area, which would scroll something else.
      if (r.error != ax::Error::Success || !r.value) return std::nullopt;
      if (auto* bar = std::get_if<ax::Element>(&*r.value); bar && *bar) return std::move(*bar);
      return std::nullopt;
    }
    // The eighth element has just been checked, so its parent would be read for nothing.
    if (i == 7) break;
    auto r = ax::copy_attribute(at, "AXParent");
    if (r.error != ax::Error::Success || !r.value) return std::nullopt;
    auto* parent = std::get_if<ax::Element>(&*r.value);
    if (!parent || !*parent) return std::nullopt;
    at = std::move(*parent);
  }
  return std::nullopt;
}

MenuOption menu_option(const ax::Element& element, std::string_view option, const std::function<bool()>& expired) {
  const std::string wanted = velk::text::lower_case(velk::text::trim(option));
  MenuOption out;
  std::optional<ax::Element> partial;
  // Past the time nothing is found, not even a partial match.
  const auto late = [&] {
    if (!expired || !expired()) return false;
    out.late = true;
    return true;
  };
  // Looks only at menus directly under the element and at the items directly in them; submenus are
  // not entered.
  for (const auto& menu : Ax(element).children()) {
    if (late()) return out;
    if (context::text_attribute(menu.element(), "AXRole") != "AXMenu") continue;
    for (auto& item : menu.children()) {
      if (late()) return out;
      const auto title = context::text_attribute(item.element(), "AXTitle");
      if (!title) continue;
      const std::string lowered = velk::text::lower_case(*title);
      if (lowered == wanted) {
        out.item = item.element();
        return out;
      }
      // An exact match may still follow, so the first partial one is only held until the walk
      // ends. With the items "Large print" and "Large", the option "large" passes the first and
      // returns the second.
      if (!partial && lowered.find(wanted) != std::string::npos) partial = item.element();
      if (out.titles.size() < 20) out.titles.push_back(*title);
    }
  }
  out.item = std::move(partial);
  return out;
}

velk::Result<UiOutline> outline(Memory& memory, velk::Clock& clock, std::optional<std::string> name) {
  if (!platform::accessibility_trusted()) return velk::Err{"accessibility"};
  auto found = arrange::app_named(name);
  if (!found.ok()) return velk::Err{found.error()};
  const auto& app = found.value().app;
  const std::string& shown = found.value().name;
  const std::string bundle = app.bundle_id.value_or("");
  if (app.pid == platform::own_pid()) return velk::Err{"That's Velk's own window, not an app to operate."};
  auto window = arrange::window_of(app, shown);
  if (!window.ok()) return velk::Err{window.error()};
  const std::string title = context::text_attribute(window.value(), "AXTitle").value_or("");

  UiOutline out;
  std::vector<std::pair<UiControl, Ax>> remembered;
  const auto start = clock.now();
  // Asked before each element and again inside words_inside. Reads already under way are not cut
  // short, so the walk can end a little past the deadline.
  const auto expired = [&] { return clock.now() - start >= kWalkDeadline; };
  std::vector<Entry> stack;
  // The window is moved away here, which is why its title had to be read above.
  stack.push_back({Ax(std::move(window).value()), 0, false});
  size_t examined = 0;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (examined >= kMostElements || expired()) {
      out.truncated = true;
      break;
    }
    ++examined;
    const Ax& e = entry.element;
    // Only a definite true hides an element; one that doesn't answer is still visited. Skipping
    // here drops the whole subtree, since its children are never pushed.
    if (e.flag("AXHidden") == true) continue;
    const auto role = text_of(e, "AXRole");
    const auto subrole = text_of(e, "AXSubrole");
    bool inside = entry.inside;
    bool listed = false;
    bool push = true;
    if (role == "AXStaticText") {
      if (!inside) {
        if (out.texts.size() >= kMostTexts) {
          out.truncated = true;
        } else {
          auto t = text_of(e, "AXValue");
          if (!t) t = text_of(e, "AXTitle");
          if (t) {
            auto clipped = clip(*t, 140);
            // Drops only an immediate repeat: the texts A, A, B, A come out as A, B, A.
            if (!clipped.empty() && (out.texts.empty() || out.texts.back() != clipped))
              out.texts.push_back(std::move(clipped));
          }
        }
      }
    } else if (auto kind = role ? kind_of(*role, subrole) : std::nullopt) {
      const bool focused = e.flag("AXFocused") == true;
      bool may = true;
      // A cell below a row is covered by that row, so only a cell outside of one is listed.
      if (*kind == "cell") may = !inside;
      // Left out only when the area says it has no vertical bar; an unreadable answer keeps it.
      if (*kind == "scroll area") may = e.flag("AXHasVerticalScrollBar") != false;
      std::optional<std::string> label;
      if (*kind == "row" || *kind == "cell") {
        std::vector<std::string> words;
        words_inside(e, 0, words, expired);
        if (!words.empty()) {
          std::string joined;
          // The words "Inbox" and "3" give the label "Inbox · 3".
          for (size_t i = 0; i < words.size(); ++i) joined += (i ? " \u00b7 " : "") + words[i];
          label = std::move(joined);
        } else {
          label = label_of(e, *kind);
        }
        // Set after `may` was decided, so the row or cell itself is judged by what lies above it
        // and only its descendants count as inside.
        inside = true;
      } else {
        label = label_of(e, *kind);
      }
      // A field or the focused control is worth listing without a name. Other controls without a
      // label are left out, but their children are still walked.
      if (!label && (is_field(*kind) || focused)) label = "unnamed";
      if (may && label) {
        if (out.controls.size() >= kMostControls) {
          // A full text list lets the walk go on; a full control list ends it, so later texts are
          // not gathered either.
          out.truncated = true;
          break;
        }
        UiControl c;
        // Ids start at 1 and follow the order of listing. `remembered` grows in step with
        // out.controls, so act() finds control n at index n - 1.
        c.id = out.controls.size() + 1;
        c.kind = *kind;
        c.label = std::move(*label);
        // Empty so that a password field's contents are not read; without this branch is_field
        // would send it into the next one.
        if (*kind == "password field") {
        } else if (is_field(*kind)) {
          if (auto v = text_of(e, "AXValue")) c.value = clip(*v, 160);
        } else if (*kind == "slider") {
          if (auto n = e.number("AXValue")) c.value = plain_number(*n);
        }
        if (e.flag("AXEnabled") == false) c.states.push_back("disabled");
        if (focused) c.states.push_back("focused");
        if (e.flag("AXSelected") == true) c.states.push_back("selected");
        if (*kind == "tab" || *kind == "radio button") {
          if (auto n = e.number("AXValue"); n && *n >= 1) c.states.push_back("selected");
        } else if (*kind == "switch" || *kind == "toggle" || *kind == "checkbox") {
          // Anything from 1 up counts as on, so a checkbox in the mixed state, which reports 2,
          // also shows "on".
          if (auto n = e.number("AXValue")) c.states.push_back(*n >= 1 ? "on" : "off");
        }
        // Drops neighbouring repeats: a tab with AXSelected true and AXValue 1 has collected
        // "selected" twice in a row.
        for (size_t i = 1; i < c.states.size();) {
          if (c.states[i] == c.states[i - 1]) {
            c.states.erase(c.states.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            ++i;
          }
        }
        out.controls.push_back(c);
        listed = true;
        // A listed control at the depth limit keeps its children unread, not truncated.
        if (entry.depth >= kDeepest) push = false;
      }
    }
    if (push) {
      if (entry.depth < kDeepest) {
        auto children = e.children();
        // Pushed in reverse because the stack pops the last one first; the controls then come out
        // in the order the app lists its children.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back({std::move(*it), entry.depth + 1, inside});
      } else {
        // The children are not read to see whether there are any, so an unlisted element at depth
        // 48 marks the outline truncated even when nothing lies beneath it.
        out.truncated = true;
      }
    }
    // The element is moved only now: `e` refers to it, and its children had to be read first.
    if (listed) remembered.emplace_back(out.controls.back(), std::move(entry.element));
  }
  stack.clear();

  uint64_t generation = 0;
  // Incremented before it is handed out, so the first outline is generation 1 and 0 stands for
  // none.
  if (!under(memory.generation_mu, memory.generation_broken, [&] { generation = ++memory.next_generation; }))
    return velk::Err{kBusy};
  Outlined kept{shown, bundle, static_cast<int32_t>(app.pid), generation, std::move(remembered)};
  // Replaces the previous outline whole, so steps quoting an older generation are refused as
  // stale.
  if (!under(memory.last_mu, memory.last_broken, [&] { memory.last = std::move(kept); })) return velk::Err{kBusy};
  out.app = shown;
  out.bundle = bundle;
  out.window = clip(title, 140);
  out.generation = generation;
  return out;
}

velk::Result<UiOutline> mac_ui_outline(tk::App& app, std::optional<std::string> name) {
  auto memory = app.state<Memory>();
  if (!memory) return velk::Err{kBusy};
  return outline(*memory, *app.clock(), std::move(name));
}

}  // namespace ui
