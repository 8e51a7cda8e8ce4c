/*
 * Reads notification banners out of the Notification Center's Accessibility tree, either as their
 * words or as a tally of what is on screen. Both entry points find the process by its bundle id,
 * turn it into an application element and run the same bounded depth-first search with a callback
 * of their own. A banner that is met can be read by a second, smaller walk under the same
 * deadline. Nothing is kept between calls, and a result may be partial, since the limits end a
 * walk without an error.
 */
#include "screen/banners.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/context.h"
#include "toolkit/app.h"

namespace banners {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr float kMessageTimeout = 0.25f;
// Bounds of the outer search. Windows are depth 0, so an element at depth 10 is still visited but
// its children are not fetched.
constexpr size_t kMostElements = 400, kMostBanners = 12, kOuterDepth = 10;
// Bounds of the walk inside one banner. Its direct children are depth 1, so elements at depth 4
// are read but not opened.
constexpr size_t kMostInBanner = 60, kMostTexts = 8, kInnerDepth = 4;
constexpr size_t kMostSubroles = 20;
constexpr size_t kLongest = 500;
// A per-read timeout is not a deadline: each search has its own.
constexpr auto kBannersDeadline = 1s, kProbeDeadline = 3s;

bool is_banner(const std::optional<std::string>& subrole) {
  return subrole && (*subrole == "AXNotificationCenterBanner" || *subrole == "AXNotificationCenterAlert" ||
                     *subrole == "AXNotificationCenterNotification");
}

struct Entry {
  ax::Element element;
  size_t depth;
};

// The application element of the Notification Center, if it can be read.
std::optional<ax::Element> center_element(int32_t pid) {
  // Without the Accessibility permission there is no element to search; probe() has set `running`
  // by then, so it still reports the process.
  if (!platform::accessibility_trusted()) return std::nullopt;
  auto app = ax::application(pid);
  if (!app || !*app) return std::nullopt;
  (void)ax::set_messaging_timeout(*app, kMessageTimeout);
  return std::move(*app);
}

std::optional<Banner> read_banner(const ax::Element& banner, velk::Clock& clock, velk::Clock::time_point deadline) {
  Banner out;
  std::vector<Entry> stack;
  auto children = elements(banner, "AXChildren");
  // Pushed in reverse so that the stack gives the children back first to last, which keeps the
  // texts in the order the tree lists them.
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({std::move(*it), 1});
  size_t taken = 0;
  while (!stack.empty()) {
    if (taken >= kMostInBanner || out.texts.size() >= kMostTexts || clock.now() >= deadline) break;
    Entry e = std::move(stack.back());
    stack.pop_back();
    ++taken;
    if (context::text_attribute(e.element, "AXRole") == "AXStaticText") {
      if (auto value = context::text_attribute(e.element, "AXValue")) {
        auto clipped = context::clip(*value, kLongest);
        // Compared after clipping, so two long texts that share their first 500 characters count
        // as one.
        if (std::find(out.texts.begin(), out.texts.end(), clipped) == out.texts.end())
          out.texts.push_back(std::move(clipped));
      }
    }
    if (e.depth < kInnerDepth) {
      auto kids = elements(e.element, "AXChildren");
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({std::move(*it), e.depth + 1});
    }
  }
  if (auto d = context::text_attribute(banner, "AXDescription")) out.description = context::clip(*d, kLongest);
  // A banner with neither a description nor any text is dropped, so callers don't get an empty
  // record.
  if (!out.description && out.texts.empty()) return std::nullopt;
  return out;
}

// The outer search: windows in order, the top of the stack taken first.
template <class Visit>
void search(const ax::Element& app, velk::Clock& clock, velk::Clock::time_point deadline, Visit&& visit) {
  std::vector<Entry> stack;
  // With windows A and B, B and what lies under it are searched before A, because the last one
  // pushed is popped first.
  for (auto& w : elements(app, "AXWindows")) stack.push_back({std::move(w), 0});
  size_t taken = 0;
  while (!stack.empty()) {
    if (taken >= kMostElements || clock.now() >= deadline) return;
    Entry e = std::move(stack.back());
    stack.pop_back();
    ++taken;
    bool go_below = true;
    // False from the visitor ends the whole search; clearing `go_below` only skips the children of
    // this element.
    if (!visit(e.element, go_below)) return;
    if (go_below && e.depth < kOuterDepth)
      for (auto& child : elements(e.element, "AXChildren")) stack.push_back({std::move(child), e.depth + 1});
  }
}

}  // namespace

void to_json(tk::Json& j, const Banner& b) {
  j = tk::Json::object();
  j["description"] = b.description ? tk::Json(*b.description) : tk::Json(nullptr);
  j["texts"] = b.texts;
}

void to_json(tk::Json& j, const BannersProbe& p) {
  j = tk::Json::object();
  j["running"] = p.running;
  j["onScreen"] = p.on_screen;
  j["subroles"] = p.subroles;
}

std::optional<int32_t> center_pid() {
  auto apps = platform::running_apps_with_bundle_id("com.apple.notificationcenterui");
  if (apps.empty()) return std::nullopt;
  return static_cast<int32_t>(apps.front().pid);
}

std::vector<ax::Element> elements(const ax::Element& element, std::string_view name) {
  auto r = ax::copy_attribute(element, name);
  if (r.error != ax::Error::Success || !r.value) return {};
  auto* list = std::get_if<ax::Elements>(&*r.value);
  if (!list) return {};
  std::vector<ax::Element> out;
  for (auto& e : *list) {
    // Null entries are skipped, so callers can use each returned element without a check.
    if (!e) continue;
    (void)ax::set_messaging_timeout(e, kMessageTimeout);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Banner> banners(velk::Clock& clock) {
  std::vector<Banner> out;
  // Taken before the process is looked up, so time spent on that comes off the search.
  const auto deadline = clock.now() + kBannersDeadline;
  auto pid = center_pid();
  if (!pid) return out;
  auto app = center_element(*pid);
  if (!app) return out;
  search(*app, clock, deadline, [&](const ax::Element& e, bool& go_below) {
    // The limit is seen on the visit after the twelfth banner, and that visit ends the search.
    if (out.size() >= kMostBanners) return false;
    if (is_banner(context::text_attribute(e, "AXSubrole"))) {
      // What lies inside a banner belongs to read_banner(), so the outer search must not go
      // through it again.
      go_below = false;
      if (auto b = read_banner(e, clock, deadline)) out.push_back(std::move(*b));
    }
    return true;
  });
  return out;
}

BannersProbe probe(velk::Clock& clock) {
  BannersProbe out;
  const auto deadline = clock.now() + kProbeDeadline;
  auto pid = center_pid();
  if (!pid) return out;
  out.running = true;
  auto app = center_element(*pid);
  if (!app) return out;
  // Here `go_below` stays true, so elements inside a banner are visited too and add their own
  // subroles to the list.
  search(*app, clock, deadline, [&](const ax::Element& e, bool&) {
    auto subrole = context::text_attribute(e, "AXSubrole");
    if (!subrole) return true;
    if (is_banner(subrole)) ++out.on_screen;
    // Only the list of distinct subroles is capped at 20; the count of banners goes on.
    if (out.subroles.size() < kMostSubroles &&
        std::find(out.subroles.begin(), out.subroles.end(), *subrole) == out.subroles.end())
      out.subroles.push_back(*subrole);
    return true;
  });
  return out;
}

std::vector<Banner> mac_banners(tk::App& app) { return banners(*app.clock()); }
BannersProbe mac_banners_probe(tk::App& app) { return probe(*app.clock()); }

}  // namespace banners
