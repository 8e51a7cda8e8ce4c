/*
 * Finds the dialog or sheet open in the frontmost app, then either decides whether it is a plain
 * alert waiting for an answer or reads its words and buttons. waiting() and read() each start a
 * Walk, get the element from message_in_front(), and go through its tree with a recursive walker
 * of their own. The Walk is passed by reference, so its count and deadline hold for the whole tree
 * and not for one branch. A password field met on the way ends either walk, and nothing gathered
 * is handed out.
 */
#include "screen/dialog.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/arrange.h"
#include "screen/context.h"
#include "screen/outline.h"
#include "toolkit/app.h"

namespace dialog {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr float kMessageTimeout = 0.25f;
// The message itself is depth 0, so elements down to depth 10 are read.
constexpr size_t kDeepest = 11, kMostElements = 400, kMostTexts = 20, kMostButtons = 8;
// A per-read timeout is not a deadline: each walk has its own.
constexpr auto kWaitingDeadline = 1500ms, kReadDeadline = 3000ms;

constexpr std::array<std::string_view, 4> kAgents = {
    "com.apple.coreautha", "com.apple.loginwindow", "com.apple.SecurityAgent", "com.apple.LocalAuthentication.UIAgent"};
// Roles that mark a window as a form or as content. One of them anywhere in the walked tree is
// enough for waiting() not to report it as an alert.
constexpr std::array<std::string_view, 13> kFormRoles = {
    "AXList",     "AXTable",    "AXSlider",    "AXOutline",    "AXBrowser",    "AXWebArea",    "AXTextArea",
    "AXComboBox", "AXTabGroup", "AXTextField", "AXScrollArea", "AXSplitGroup", "AXPopUpButton"};

struct Walk {
  velk::Clock& clock;
  velk::Clock::time_point deadline;
  size_t count = 0;
  bool timed_out = false;
  bool late() {
    // The flag stays set once the time is up, so the caller can tell a walk that was cut short
    // from one that finished after the recursion has unwound.
    if (clock.now() < deadline) return false;
    timed_out = true;
    return true;
  }
  // The clock comes last: stopping for depth or count does not mark the walk as timed out.
  bool stop(size_t depth) { return depth >= kDeepest || count >= kMostElements || late(); }
};

// true on a form role or a secret field.
bool alert_walk(const ax::Element& e, size_t depth, Walk& walk, bool& text, bool& button) {
  // False only means that nothing in this branch ruled the window out. True travels straight up
  // and ends the walk, while `text` and `button` gather what was seen across branches.
  if (walk.stop(depth)) return false;
  ++walk.count;
  const auto role = context::text_attribute(e, "AXRole");
  if (role && std::find(kFormRoles.begin(), kFormRoles.end(), *role) != kFormRoles.end()) return true;
  if (is_secret(e)) return true;
  if (role == "AXButton") button = true;
  if (role == "AXStaticText") text = true;
  for (const auto& child : ui::Ax(e).children())
    if (alert_walk(child.element(), depth + 1, walk, text, button)) return true;
  return false;
}

// true on a secret field.
bool words_walk(const ax::Element& e, size_t depth, Walk& walk, Message& m) {
  if (walk.stop(depth)) return false;
  ++walk.count;
  // Tested before any word is taken from the element. The true it returns makes read() give an
  // error in place of the words already gathered.
  if (is_secret(e)) return true;
  const auto role = context::text_attribute(e, "AXRole");
  if (role == "AXButton") {
    // A full list doesn't end the walk, which still has to look for a password field in the rest.
    // Buttons with the same title are all kept, unlike repeated texts.
    if (auto t = context::text_attribute(e, "AXTitle"); t && m.buttons.size() < kMostButtons)
      m.buttons.push_back(context::clip(*t, 60));
  } else if (role == "AXStaticText") {
    if (auto v = context::text_attribute(e, "AXValue"); v && m.texts.size() < kMostTexts) {
      auto clipped = context::clip(*v, 600);
      if (std::find(m.texts.begin(), m.texts.end(), clipped) == m.texts.end()) m.texts.push_back(std::move(clipped));
    }
  }
  for (const auto& child : ui::Ax(e).children())
    if (words_walk(child.element(), depth + 1, walk, m)) return true;
  return false;
}

// A number of the key: rounded; not finite or past ±2^53 counts as 0.
std::string whole(double v) {
  // Checked first because llround has no defined result for a value it can't represent. In range,
  // 12.5 gives "13" and -0.4 gives "0".
  if (!std::isfinite(v) || std::fabs(v) > 9007199254740992.0) return "0";
  const long long n = std::llround(v);
  return std::to_string(n);
}

}  // namespace

void to_json(tk::Json& j, const Waiting& w) {
  j = tk::Json::object();
  j["app"] = w.app;
  j["bundleId"] = w.bundle_id ? tk::Json(*w.bundle_id) : tk::Json(nullptr);
  j["key"] = w.key;
}

void to_json(tk::Json& j, const Message& m) {
  j = tk::Json::object();
  j["app"] = m.app;
  j["bundleId"] = m.bundle_id ? tk::Json(*m.bundle_id) : tk::Json(nullptr);
  j["texts"] = m.texts;
  j["buttons"] = m.buttons;
}

// The marker may be in the role or in the subrole, and either one is enough.
bool is_secret(const ax::Element& e) {
  return context::text_attribute(e, "AXRole") == "AXSecureTextField" ||
         context::text_attribute(e, "AXSubrole") == "AXSecureTextField";
}

std::optional<InFront> message_in_front(const std::function<bool()>& late) {
  if (!platform::accessibility_trusted()) return std::nullopt;
  auto front = platform::frontmost_app();
  if (!front || front->pid == platform::own_pid()) return std::nullopt;
  // The authentication agents are ruled out before any element is made.
  if (front->bundle_id && std::find(kAgents.begin(), kAgents.end(), *front->bundle_id) != kAgents.end())
    return std::nullopt;
  // The name goes into the result shown to the caller, so an app without one gets a general
  // wording.
  const std::string name = front->name.value_or("An app");
  auto app = ax::application(front->pid);
  if (!app || !*app) return std::nullopt;
  (void)ax::set_messaging_timeout(*app, kMessageTimeout);
  auto r = ax::copy_attribute(*app, "AXFocusedWindow");
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  auto* window = std::get_if<ax::Element>(&*r.value);
  if (!window || !*window) return std::nullopt;
  (void)ax::set_messaging_timeout(*window, kMessageTimeout);
  const auto role = context::text_attribute(*window, "AXRole");
  const auto subrole = context::text_attribute(*window, "AXSubrole");
  // The focused window can be the message itself. If it isn't, the loop below looks for a sheet
  // among its direct children and no deeper.
  if (role == "AXSheet" || subrole == "AXDialog" || subrole == "AXSystemDialog")
    return InFront{name, front->bundle_id, std::move(*window), static_cast<int32_t>(front->pid)};
  for (auto& child : ui::Ax(*window).children()) {
    // Each child costs at least one more read, so the time is checked between them, and running
    // out counts as no message. An empty `late` means no such check.
    if (late && late()) return std::nullopt;
    if (context::text_attribute(child.element(), "AXRole") == "AXSheet")
      return InFront{name, front->bundle_id, child.element(), static_cast<int32_t>(front->pid)};
  }
  return std::nullopt;
}

std::optional<Waiting> waiting(velk::Clock& clock) {
  // The deadline starts before the window is looked for, so finding it and walking it share the
  // 1.5 seconds.
  Walk walk{clock, clock.now() + kWaitingDeadline};
  auto found = message_in_front([&] { return walk.late(); });
  if (!found) return std::nullopt;
  bool text = false, button = false;
  // A walk that ran out of time is refused because a form role or a password field could be in the
  // part not seen. An alert must also show at least one text and one button.
  if (alert_walk(found->element, 0, walk, text, button) || walk.timed_out || !text || !button) return std::nullopt;
  std::string kind = context::text_attribute(found->element, "AXSubrole")
                         .value_or(context::text_attribute(found->element, "AXRole").value_or(""));
  const auto at = arrange::pair(found->element, "AXPosition", arrange::Kind::Point).value_or(std::pair{0.0, 0.0});
  const auto size = arrange::pair(found->element, "AXSize", arrange::Kind::Size).value_or(std::pair{0.0, 0.0});
  // Lets a caller recognise the same alert on a later call: process 512 with an AXDialog at 100,
  // 200 sized 420 by 160 gives "512:AXDialog:100:200:420:160". Moving or resizing it changes the
  // key, and a position or size that can't be read counts as zeros.
  std::string key = std::to_string(found->pid) + ":" + kind + ":" + whole(at.first) + ":" + whole(at.second) + ":" +
                    whole(size.first) + ":" + whole(size.second);
  return Waiting{found->app, found->bundle_id, std::move(key)};
}

velk::Result<Message> read(velk::Clock& clock) {
  Walk walk{clock, clock.now() + kReadDeadline};
  auto found = message_in_front([&] { return walk.late(); });
  if (!found) return velk::Err{"There's no message open in the app in front any more."};
  Message m{found->app, found->bundle_id, {}, {}};
  if (words_walk(found->element, 0, walk, m))
    return velk::Err{"That message asks for a password, so Velk leaves it alone."};
  // Buttons alone don't make a message; there has to be at least one text.
  if (m.texts.empty()) return velk::Err{"That message has no words Velk can read."};
  return m;
}

std::optional<Waiting> mac_message_waiting(tk::App& app) { return waiting(*app.clock()); }
velk::Result<Message> mac_message_read(tk::App& app) { return read(*app.clock()); }

}  // namespace dialog
