/*
 * Reads the words or the web address of the frontmost app's focused window through the
 * accessibility tree. front_window finds the window, and both walks then go depth first over an
 * explicit stack, fetching each element's role, value, title and children with read_element and
 * letting class_of decide what to keep and where to descend. read_with feeds the words into a
 * Collected, which tidies and caps them, while front_link wants only an address and stops at the
 * first web area. Both walks are bounded by element count and time, so a huge or slow window gives
 * a partial answer.
 */
#include "screen/window_text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/context.h"
#include "toolkit/app.h"
#include "util/text.h"

namespace window {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr float kMessageTimeout = 0.25f;

enum class Class { Skipped, Text, Heading, WebArea, Other };

// Skipped drops the element with its whole subtree, and Text keeps its words without descending.
// An element with no role, or one not listed here, becomes Other, so its children are still
// visited.
Class class_of(const std::optional<std::string>& role) {
  static constexpr std::array<std::string_view, 21> kSkipped = {
      "AXMenu",          "AXMenuBar",           "AXMenuItem",          "AXMenuButton", "AXToolbar",     "AXButton",
      "AXRadioButton",   "AXCheckBox",          "AXPopUpButton",       "AXSlider",     "AXIncrementor", "AXColorWell",
      "AXScrollBar",     "AXSplitter",          "AXGrowArea",          "AXHandle",     "AXRuler",       "AXImage",
      "AXBusyIndicator", "AXProgressIndicator", "AXDisclosureTriangle"};
  static constexpr std::array<std::string_view, 5> kText = {"AXStaticText", "AXTextField", "AXTextArea",
                                                            "AXSearchField", "AXComboBox"};
  if (!role) return Class::Other;
  if (std::find(kSkipped.begin(), kSkipped.end(), *role) != kSkipped.end()) return Class::Skipped;
  if (std::find(kText.begin(), kText.end(), *role) != kText.end()) return Class::Text;
  if (*role == "AXHeading") return Class::Heading;
  if (*role == "AXWebArea") return Class::WebArea;
  return Class::Other;
}

// A failed read, a value that is not text and a blank string all become nullopt. That lets a text
// field whose value is only spaces fall back to its title in read_with.
std::optional<std::string> string_of(const ax::Read& r) {
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  const auto* t = std::get_if<ax::Text>(&*r.value);
  if (!t) return std::nullopt;
  auto trimmed = velk::text::trim(t->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The children in reverse, so that the first is on top.
void push_children(std::vector<ax::Element>& stack, std::vector<ax::Element>& children) {
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  children.clear();
}

}  // namespace

// Absent fields are written as null instead of being left out, so the keys are the same in every
// answer.
void to_json(tk::Json& j, const WindowText& w) {
  j = tk::Json::object();
  j["appName"] = w.app_name ? tk::Json(*w.app_name) : tk::Json(nullptr);
  j["windowTitle"] = w.window_title ? tk::Json(*w.window_title) : tk::Json(nullptr);
  j["url"] = w.url ? tk::Json(*w.url) : tk::Json(nullptr);
  j["text"] = w.text;
  j["truncated"] = w.truncated;
}

void to_json(tk::Json& j, const FrontLink& l) {
  j = tk::Json::object();
  j["appName"] = l.app_name ? tk::Json(*l.app_name) : tk::Json(nullptr);
  j["windowTitle"] = l.window_title ? tk::Json(*l.window_title) : tk::Json(nullptr);
  j["url"] = l.url ? tk::Json(*l.url) : tk::Json(nullptr);
}

// The app's name is filled in even when no window can be read, so callers must test window
// separately. The results of setting the timeout and AXManualAccessibility are ignored: an app
// that refuses either is still asked for its window.
FrontWindow front_window() {
  FrontWindow out;
  auto front = platform::frontmost_app();
  if (!front) return out;
  out.app_name = front->name;
  if (front->pid == platform::own_pid() || !platform::accessibility_trusted()) return out;
  auto app = ax::application(front->pid);
  if (!app || !*app) return out;
  (void)ax::set_messaging_timeout(*app, kMessageTimeout);
  (void)ax::set_attribute(*app, "AXManualAccessibility", ax::Boolean{true});
  auto r = ax::copy_attribute(*app, "AXFocusedWindow");
  if (r.error == ax::Error::Success && r.value) {
    if (auto* e = std::get_if<ax::Element>(&*r.value); e && *e) out.window = std::move(*e);
  }
  return out;
}

// read_element picks its values by position, so the order here is part of its contract: role,
// value, title, children.
const std::vector<std::string>& element_keys() {
  static const std::vector<std::string> keys = {"AXRole", "AXValue", "AXTitle", "AXChildren"};
  return keys;
}

// Only a failure of the whole request gives nullopt. An attribute that fails by itself just leaves
// its own field empty, and the size checks allow for a short list of values.
std::optional<Element> read_element(const ax::Element& element, const std::vector<std::string>& keys) {
  std::vector<ax::Read> values;
  if (ax::copy_attributes(element, keys, values) != ax::Error::Success) return std::nullopt;
  Element out;
  if (values.size() > 0) out.role = string_of(values[0]);
  if (values.size() > 1) out.value = string_of(values[1]);
  if (values.size() > 2) out.title = string_of(values[2]);
  if (values.size() > 3 && values[3].error == ax::Error::Success && values[3].value) {
    if (auto* list = std::get_if<ax::Elements>(&*values[3].value)) out.children = std::move(*list);
  }
  return out;
}

// Runs of white space become one space, and those at either end vanish: "  a \n b " is kept as "a
// b". A gap is written only when another character follows it.
void Collected::push(std::string_view text) {
  if (full) return;
  std::string joined;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    const auto [c, n] = velk::text::scalar_at(text, i);
    if (velk::text::is_white_space(c)) {
      gap = !joined.empty();
    } else {
      if (gap) joined += ' ';
      gap = false;
      joined.append(text.substr(i, n));
    }
    i += n;
  }
  if (joined.empty()) return;
  // Only a neighbouring repeat is dropped, such as a heading followed by a child with the same
  // words; a, a, b, a is kept as a, b, a.
  if (!parts.empty() && parts.back() == joined) return;
  // used can pass max by one, because the line feed is counted too, and a plain subtraction would
  // then wrap. With max 10, "hello" makes used 6 and leaves room 4; "four" fits and makes it 11,
  // so the next part has room 0.
  const size_t room = used > max ? 0 : max - used;
  const size_t n = velk::text::scalar_count(joined);
  if (n <= room) {
    used += n + 1;
    parts.push_back(std::move(joined));
    return;
  }
  std::string cut(velk::text::first_scalars(joined, room));
  used = max;
  full = true;
  if (!cut.empty()) parts.push_back(std::move(cut));
}

WindowText read_with(velk::Clock& clock, size_t max_chars, size_t max_elements, velk::Clock::duration limit) {
  WindowText out;
  auto front = front_window();
  out.app_name = front.app_name;
  if (!front.window) return out;
  out.window_title = context::text_attribute(*front.window, "AXTitle");
  out.url = context::url_attribute(*front.window, "AXDocument");
  const auto& keys = element_keys();
  const auto start = clock.now();
  Collected collected{.max = max_chars};
  std::vector<ax::Element> stack;
  stack.push_back(std::move(*front.window));
  front.window.reset();
  size_t taken = 0;
  bool cut_short = false;
  while (!stack.empty()) {
    // Checked only while elements remain, so a walk that ends exactly at a cap is not marked as
    // cut short. The time is tested between elements, so a slow request can overrun the limit.
    if (collected.full || taken >= max_elements || clock.now() - start > limit) {
      cut_short = true;
      break;
    }
    ax::Element element = std::move(stack.back());
    stack.pop_back();
    if (auto read = read_element(element, keys)) {
      const auto words = read->value ? read->value : read->title;
      switch (class_of(read->role)) {
        case Class::Skipped: break;
        case Class::Text:
          if (words) collected.push(*words);
          break;
        case Class::Heading:
          if (words) collected.push(*words);
          push_children(stack, read->children);
          break;
        case Class::WebArea:
          // AXDocument of the window wins; otherwise the first web area that gives an address
          // does, and later ones, such as embedded frames, do not replace it.
          if (!out.url) out.url = context::url_attribute(element, "AXURL");
          push_children(stack, read->children);
          break;
        case Class::Other: push_children(stack, read->children); break;
      }
    }
    // Elements that could not be read count as well, so they use up the cap too.
    ++taken;
  }
  for (size_t i = 0; i < collected.parts.size(); ++i) {
    if (i) out.text += '\n';
    out.text += collected.parts[i];
  }
  // The last element may fill the text and leave the stack empty, which ends the loop without
  // setting cut_short; full covers that case.
  out.truncated = cut_short || collected.full;
  return out;
}

FrontLink front_link(velk::Clock& clock) {
  FrontLink out;
  auto front = front_window();
  out.app_name = front.app_name;
  if (!front.window) return out;
  out.window_title = context::text_attribute(*front.window, "AXTitle");
  if ((out.url = context::url_attribute(*front.window, "AXDocument"))) return out;
  const auto& keys = element_keys();
  const auto start = clock.now();
  std::vector<ax::Element> stack;
  stack.push_back(std::move(*front.window));
  front.window.reset();
  size_t taken = 0;
  while (!stack.empty()) {
    if (taken >= 800 || clock.now() - start > 400ms) break;
    ax::Element element = std::move(stack.back());
    stack.pop_back();
    ++taken;
    auto read = read_element(element, keys);
    if (!read) continue;
    const Class c = class_of(read->role);
    // The search ends at the first web area even if it has no address, so the url may stay empty.
    if (c == Class::WebArea) {
      out.url = context::url_attribute(element, "AXURL");
      break;
    }
    // Unlike read_with, headings are not descended into here.
    if (c == Class::Other) push_children(stack, read->children);
  }
  return out;
}

WindowText mac_read_window(tk::App& app) { return read_with(*app.clock(), 7000, 5000, 1800ms); }
WindowText mac_read_window_aloud(tk::App& app) { return read_with(*app.clock(), 40000, 15000, 3500ms); }
FrontLink mac_front_link(tk::App& app) { return front_link(*app.clock()); }

}  // namespace window
