#pragma once
// The front app's menu bar: its commands listed, and one pressed by its path
// of titles, in that app only and only while it is in front.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "toolkit/command.h"
#include "util/clock.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace menus {

struct MenuItem {
  std::vector<std::string> path;
  bool enabled = false;
  std::optional<std::string> shortcut;
};
void to_json(tk::Json& j, const MenuItem& m);

struct Menus {
  std::string app;
  std::string bundle;
  std::vector<MenuItem> items;
};
void to_json(tk::Json& j, const Menus& m);

struct FrontApp {
  std::string name;
  int32_t pid = 0;
  std::string bundle_id;
};
std::optional<FrontApp> front_app();
velk::Result<platform::ax::Element> menu_bar(int32_t pid);
std::vector<platform::ax::Element> children(const platform::ax::Element& element);
std::optional<std::string> title(const platform::ax::Element& element);
bool enabled(const platform::ax::Element& element);
bool kept_for_them(std::string_view title);
// The command at the end of the path. `expired` is asked before each element
// is read; once it answers true the search ends, late, with no command.
struct Found {
  std::optional<platform::ax::Element> command;
  bool late = false;
};
Found find(const platform::ax::Element& bar, const std::vector<std::string>& path,
           const std::function<bool()>& expired = {});

// The listing stops at its deadline on `clock` with what it found; the press
// past its own presses nothing.
velk::Result<Menus> menus(velk::Clock& clock);
velk::Result<std::string> press(velk::Clock& clock, const std::string& bundle, const std::vector<std::string>& path);

velk::Result<Menus> mac_menu_items(tk::App& app);
velk::Result<std::string> mac_press_menu(tk::App& app, std::string bundle, std::vector<std::string> path);

}  // namespace menus
