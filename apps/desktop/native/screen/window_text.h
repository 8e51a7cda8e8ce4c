#pragma once
// The words and the web address of the focused window of the app in front.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "toolkit/command.h"
#include "util/clock.h"

namespace tk {
class App;
}

namespace window {

struct WindowText {
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::string text;
  bool truncated = false;
};
void to_json(tk::Json& j, const WindowText& w);

struct FrontLink {
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
};
void to_json(tk::Json& j, const FrontLink& l);

struct FrontWindow {
  std::optional<std::string> app_name;
  std::optional<platform::ax::Element> window;
};
FrontWindow front_window();

// One element's role, value, title and children, read in one request.
struct Element {
  std::vector<platform::ax::Element> children;
  std::optional<std::string> role, value, title;
};
const std::vector<std::string>& element_keys();
std::optional<Element> read_element(const platform::ax::Element& element, const std::vector<std::string>& keys);

// Parts of text under a cap in characters (each part followed by a line
// feed that counts).
struct Collected {
  std::vector<std::string> parts;
  size_t used = 0;
  size_t max = 0;
  bool full = false;
  void push(std::string_view text);
};

// The text walk, with its caps and time limit on `clock`.
WindowText read_with(velk::Clock& clock, size_t max_chars, size_t max_elements, velk::Clock::duration limit);
FrontLink front_link(velk::Clock& clock);

// The commands' bodies.
WindowText mac_read_window(tk::App& app);
WindowText mac_read_window_aloud(tk::App& app);
FrontLink mac_front_link(tk::App& app);

}  // namespace window
