/*
 * Lists the commands in the front app's menu bar and presses one of them by its path of titles,
 * all through the accessibility tree. A listing hands out titles and a bundle identifier but no
 * elements, so a press starts afresh: it checks the path, makes sure that app is in front, finds
 * the command again title by title and only then acts. Both read the tree through the same
 * helpers. When time runs out, a listing returns what it has so far, while a search gives up and
 * nothing is pressed.
 */
#include "screen/menus.h"

#include <array>
#include <chrono>
#include <functional>
#include <utility>

#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/context.h"
#include "toolkit/app.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace menus {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr float kMessageTimeout = 0.25f;
// Counts commands, not the submenus that lead to them. It bounds the listing only, not the search
// in find.
constexpr size_t kMostItems = 800;
constexpr size_t kLongestTitle = 120;
// A per-read timeout is not a deadline: the listing and the press each have
// one, within the pages' 10 s.
constexpr auto kDeadline = 8s;

// Kept in lower case, because kept_for_them looks for them in a lowered title. Only press refuses
// them; the listing still shows such commands.
constexpr std::array<std::string_view, 16> kKeptForThem = {
    "quit",  "log out", "logout", "sign out", "shut down", "restart",   "delete", "erase",
    "empty", "trash",   "remove", "discard",  "revert",    "uninstall", "format", "force"};

std::optional<std::string> shortcut_of(const ax::Element& item) {
  auto c = context::text_attribute(item, "AXMenuItemCmdChar");
  if (!c) return std::nullopt;
  auto r = ax::copy_attribute(item, "AXMenuItemCmdModifiers");
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  const auto* n = std::get_if<ax::Number>(&*r.value);
  // A modifier value of 0 means Command alone, so "s" with 0 gives "⌘S". Command with Shift or
  // Option has another value and gives nothing, not a wrong shortcut.
  if (!n || n->value != 0) return std::nullopt;
  if (velk::text::scalar_count(*c) != 1) return std::nullopt;
  return "\u2318" + velk::text::upper_case(*c);
}

// `items` refers to the caller's list, which must outlive the walk and is filled depth first, in
// menu order.
struct Walk {
  velk::Clock& clock;
  velk::Clock::time_point deadline;
  std::vector<MenuItem>& items;
  bool over() const { return items.size() >= kMostItems || clock.now() >= deadline; }

  void walk(const ax::Element& element, const std::vector<std::string>& path, size_t depth) {
    // The path holds `depth` titles here, so commands are listed with 2 titles at depth 1 and up
    // to 5 at depth 4. press accepts the same range; change them together.
    if (depth > 4) return;
    // An item's submenu is an element of its own between the item and its commands, hence two
    // loops for one level.
    for (const auto& menu : children(element)) {
      for (const auto& item : children(menu)) {
        if (over()) return;
        auto t = title(item);
        if (!t) continue;
        auto item_path = path;
        item_path.push_back(std::move(*t));
        auto below = children(item);
        // An item with something below it is a submenu: its title goes into the paths, but it is
        // not listed as a command.
        if (!below.empty()) {
          walk(item, item_path, depth + 1);
          continue;
        }
        items.push_back({std::move(item_path), enabled(item), shortcut_of(item)});
      }
    }
  }
};

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) out += (i ? " \u203a " : "") + path[i];
  return out;
}

}  // namespace

void to_json(tk::Json& j, const MenuItem& m) {
  j = tk::Json::object();
  j["path"] = m.path;
  j["enabled"] = m.enabled;
  j["shortcut"] = m.shortcut ? tk::Json(*m.shortcut) : tk::Json(nullptr);
}

void to_json(tk::Json& j, const Menus& m) {
  j = tk::Json::object();
  j["app"] = m.app;
  j["bundle"] = m.bundle;
  j["items"] = m.items;
}

std::optional<FrontApp> front_app() {
  auto front = platform::frontmost_app();
  // An app without a bundle identifier counts as none, since press compares that identifier to
  // know the app again.
  if (!front || front->pid == platform::own_pid() || !front->bundle_id) return std::nullopt;
  return FrontApp{front->name.value_or(*front->bundle_id), static_cast<int32_t>(front->pid), *front->bundle_id};
}

velk::Result<ax::Element> menu_bar(int32_t pid) {
  const velk::Err none{"That app shows no menus Velk can read."};
  auto app = ax::application(pid);
  if (!app || !*app) return none;
  (void)ax::set_messaging_timeout(*app, kMessageTimeout);
  auto r = ax::copy_attribute(*app, "AXMenuBar");
  if (r.error != ax::Error::Success || !r.value) return none;
  auto* bar = std::get_if<ax::Element>(&*r.value);
  if (!bar || !*bar) return none;
  (void)ax::set_messaging_timeout(*bar, kMessageTimeout);
  return std::move(*bar);
}

// A failed read and a childless element both give an empty list. Each child gets its own timeout
// here, before a caller reads anything from it.
std::vector<ax::Element> children(const ax::Element& element) {
  auto r = ax::copy_attribute(element, "AXChildren");
  if (r.error != ax::Error::Success || !r.value) return {};
  auto* list = std::get_if<ax::Elements>(&*r.value);
  if (!list) return {};
  std::vector<ax::Element> out;
  for (auto& e : *list) {
    if (!e) continue;
    (void)ax::set_messaging_timeout(e, kMessageTimeout);
    out.push_back(std::move(e));
  }
  return out;
}

// Listing and search share this limit, so an item too long to be listed cannot be found either.
std::optional<std::string> title(const ax::Element& element) {
  auto t = context::text_attribute(element, "AXTitle");
  if (!t || velk::text::scalar_count(*t) > kLongestTitle) return std::nullopt;
  return t;
}

// A failed read counts as disabled, so press refuses when it cannot tell.
bool enabled(const ax::Element& element) {
  auto r = ax::copy_attribute(element, "AXEnabled");
  if (r.error != ax::Error::Success || !r.value) return false;
  const auto* b = std::get_if<ax::Boolean>(&*r.value);
  return b && b->value;
}

// Matches anywhere in the title, inside longer words too: "Move to Trash" is caught by "trash" and
// "Reformat" by "format".
bool kept_for_them(std::string_view t) {
  const std::string lowered = velk::text::lower_case(t);
  for (auto word : kKeptForThem)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

Found find(const ax::Element& bar, const std::vector<std::string>& path, const std::function<bool()>& expired) {
  Found out;
  // Stores its latest answer in `out`, so a return on true hands back `late` set and no command.
  // Without an `expired` function it is never late.
  const auto late = [&] {
    out.late = expired && expired();
    return out.late;
  };
  if (path.empty()) return out;
  auto tops = children(bar);
  std::optional<ax::Element> current;
  // Starts at 1, as menus does, because the first entry of a menu bar is the Apple menu.
  for (size_t i = 1; i < tops.size(); ++i) {
    if (late()) return out;
    if (title(tops[i]) == path[0]) {
      current = tops[i];
      break;
    }
  }
  // For {"File", "Export", "PDF"}, `current` starts as File, becomes Export at level 1 and PDF at
  // level 2. A level without a match empties it, which ends the loop with no command.
  for (size_t level = 1; current && level < path.size(); ++level) {
    std::optional<ax::Element> next;
    if (late()) return out;
    for (const auto& menu : children(*current)) {
      if (late()) return out;
      for (const auto& item : children(menu)) {
        if (late()) return out;
        // The first item with this title wins when several share it.
        if (title(item) == path[level]) {
          next = item;
          break;
        }
      }
      if (next) break;
    }
    current = std::move(next);
  }
  out.command = std::move(current);
  return out;
}

velk::Result<Menus> menus(velk::Clock& clock) {
  // Taken before anything else, so the time spent finding the app and its menu bar counts too.
  const auto deadline = clock.now() + kDeadline;
  if (!platform::accessibility_trusted()) return velk::Err{"accessibility"};
  auto front = front_app();
  if (!front) return velk::Err{"No other app is in front."};
  auto bar = menu_bar(front->pid);
  if (!bar.ok()) return velk::Err{bar.error()};
  Menus out{front->name, front->bundle_id, {}};
  Walk walk{clock, deadline, out.items};
  auto tops = children(bar.value());
  for (size_t i = 1; i < tops.size() && !walk.over(); ++i) {
    auto t = title(tops[i]);
    if (!t) continue;
    walk.walk(tops[i], {std::move(*t)}, 1);
  }
  return out;
}

velk::Result<std::string> press(velk::Clock& clock, const std::string& bundle, const std::vector<std::string>& path) {
  const auto deadline = clock.now() + kDeadline;
  if (path.size() < 2 || path.size() > 5) return velk::Err{"That isn't a menu command."};
  for (const auto& t : path)
    if (t.empty()) return velk::Err{"That isn't a menu command."};
  // Each title is checked, not just the last: {"File", "Revert To", "Last Saved"} is refused for
  // its second.
  for (const auto& t : path)
    if (kept_for_them(t)) return velk::Err{"That command is theirs to choose from the menu."};
  if (!platform::accessibility_trusted()) return velk::Err{"accessibility"};
  auto front = front_app();
  if (!front) return velk::Err{"No other app is in front."};
  if (front->bundle_id != bundle)
    return velk::Err{front->name + " is in front now, not the app whose menus were read, so nothing was pressed."};
  auto bar = menu_bar(front->pid);
  if (!bar.ok()) return velk::Err{bar.error()};
  auto found = find(bar.value(), path, [&] { return clock.now() >= deadline; });
  // Tested before the missing command, since a late search has none either and would be reported
  // as gone from the menus.
  if (found.late) return velk::Err{"The menus of " + front->name + " took too long to read, so nothing was pressed."};
  if (!found.command) return velk::Err{"That command isn't in the menus any more."};
  const ax::Element& command = *found.command;
  if (!enabled(command))
    return velk::Err{"\u201c" + path.back() + "\u201d can't be used in " + front->name + " right now."};
  if (ax::perform_action(command, "AXPress") != ax::Error::Success)
    return velk::Err{front->name + " didn't take the command."};
  return "Used " + joined(path) + " in " + front->name + ".";
}

velk::Result<Menus> mac_menu_items(tk::App& app) { return menus(*app.clock()); }
velk::Result<std::string> mac_press_menu(tk::App& app, std::string bundle, std::vector<std::string> path) {
  return press(*app.clock(), bundle, path);
}

}  // namespace menus
