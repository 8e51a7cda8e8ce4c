/*
 * Gathers what is in front of the person through Accessibility, and holds the attribute readers
 * and the clipper that other screen code calls. read() goes from the permissions to the frontmost
 * app, then to its focused window and element, and last to the element under the pointer. An
 * attribute that can't be read leaves its field empty and doesn't stop the steps after it. The fn
 * key's setting takes a separate path, through the defaults tool. Nothing is kept between calls.
 */
#include "screen/context.h"

#include <chrono>
#include <limits>

#include "platform/permissions.h"
#include "platform/run.h"
#include "platform/running_apps.h"
#include "util/text.h"

namespace context {
namespace ax = platform::ax;

namespace {

constexpr float kAppTimeout = 0.25f;
constexpr size_t kTitleLimit = 200;
constexpr size_t kPointerTextLimit = 300;
constexpr size_t kSelectionLimit = 4000;
// Counts the element under the pointer itself, so at most three of its ancestors are looked at.
constexpr int kPointerWalk = 4;
// Well inside the pages' 1.5 s for the whole context.
constexpr std::chrono::milliseconds kDefaultsLimit{1000};

// Gives the attribute only when it holds an element that is not null; a failed read and a value of
// another type look the same to the caller.
std::optional<ax::Element> element_attribute(const ax::Element& element, std::string_view name) {
  auto read = ax::copy_attribute(element, name);
  if (read.error != ax::Error::Success || !read.value) return std::nullopt;
  if (auto* e = std::get_if<ax::Element>(&*read.value); e && *e) return std::move(*e);
  return std::nullopt;
}

// The selection: trimmed as read, its white space kept, cut at 4000
// characters with a mark.
std::string cut_selection(const std::string& text) {
  // Counted in Unicode scalar values, not bytes, so the cut can't split a UTF-8 sequence. A
  // selection of 4001 becomes the first 4000 and the mark.
  if (velk::text::scalar_count(text) <= kSelectionLimit) return text;
  return std::string(velk::text::first_scalars(text, kSelectionLimit)) + "\u2026";
}

struct PointerFind {
  std::optional<std::string> pointer, url;
};

// Finds the element under the pointer and climbs through its parents until one has some text. The
// URL comes from the same element as the text, so a link found lower down on an element without
// text is not carried up.
PointerFind read_pointer() {
  const auto at = platform::event_pointer();
  if (!at) return {};
  auto system = ax::system_wide();
  if (!system) return {};
  ax::set_messaging_timeout(*system, kAppTimeout);
  std::optional<ax::Element> found;
  if (ax::element_at(*system, static_cast<float>(at->x), static_cast<float>(at->y), found) != ax::Error::Success ||
      !found || !*found)
    return {};
  ax::Element current = std::move(*found);
  ax::set_messaging_timeout(current, kAppTimeout);
  for (int looked = 1;; ++looked) {
    auto url = url_attribute(current, "AXURL");
    std::optional<std::string> text;
    // The order is the preference: a title wins over a value, and the help text is the last
    // resort.
    for (const char* name : {"AXTitle", "AXValue", "AXDescription", "AXHelp"})
      if ((text = text_attribute(current, name))) break;
    if (text) {
      auto role = text_attribute(current, "AXRoleDescription");
      if (!role) role = text_attribute(current, "AXRole");
      // A role description of button and a title of Save give: button "Save".
      return {role.value_or("element") + " \"" + clip(*text, kPointerTextLimit) + "\"", std::move(url)};
    }
    // Checked before the parent is fetched, so no read is spent on a fifth element.
    if (looked == kPointerWalk) return {};
    auto parent = element_attribute(current, "AXParent");
    if (!parent) return {};
    current = std::move(*parent);  // the one left behind is released here
  }
}

// An optional sign and decimal digits, the whole text; nothing out of range.
std::optional<int64_t> whole_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it is refused, as is an empty text.
  if (s.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. At
    // -922337203685477580 the digit 8 gives that same number as the bound and passes, landing
    // exactly on the minimum; the digit 9 gives a bound ending in 579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out of
  // range.
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace

// Callers compare the result directly with a literal: an empty optional equals no string, so a
// failed read simply doesn't match.
std::optional<std::string> text_attribute(const ax::Element& element, std::string_view name) {
  auto read = ax::copy_attribute(element, name);
  if (read.error != ax::Error::Success || !read.value) return std::nullopt;
  const auto* text = std::get_if<ax::Text>(&*read.value);
  if (!text) return std::nullopt;
  const std::string_view trimmed = velk::text::trim(text->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> url_attribute(const ax::Element& element, std::string_view name) {
  auto read = ax::copy_attribute(element, name);
  if (read.error != ax::Error::Success || !read.value) return std::nullopt;
  const auto* url = std::get_if<ax::Url>(&*read.value);
  if (!url) return std::nullopt;
  const std::string_view t = url->text;
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") return url->text;
  return std::nullopt;
}

// A gap is only remembered when white space is met, and written as one space before the next
// visible character. That drops both ends without a second pass: "  a   b " becomes "a b".
std::string clip(std::string_view text, size_t max) {
  std::string joined;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    const auto [c, len] = velk::text::scalar_at(text, i);
    if (velk::text::is_white_space(c)) {
      gap = true;
    } else {
      if (gap && !joined.empty()) joined.push_back(' ');
      gap = false;
      joined.append(text.substr(i, len));
    }
    i += len;
  }
  // The limit applies after the collapsing, so long runs of white space don't use it up. A cut
  // result has `max` characters plus the ellipsis.
  if (velk::text::scalar_count(joined) <= max) return joined;
  return std::string(velk::text::first_scalars(joined, max)) + "\u2026";
}

bool is_secure(const ax::Element& element) {
  if (text_attribute(element, "AXSubrole") == "AXSecureTextField") return true;
  return text_attribute(element, "AXRole") == "AXSecureTextField";
}

std::optional<std::string> front_bundle_id() {
  auto app = platform::frontmost_app();
  if (!app) return std::nullopt;
  return app->bundle_id;
}

std::optional<platform::DisplayBounds> display_under_pointer() { return platform::display_under_pointer(); }

FrontApp front_app() {
  auto app = platform::frontmost_app();
  if (!app || app->pid == platform::own_pid()) return {};
  FrontApp out{app->name, std::nullopt, app->bundle_id};
  if (app->bundle_path) {
    // Takes the last part of the bundle's path without its extension: "/Applications/Some.app/"
    // gives "Some". Trailing slashes go first, or the last part would be empty.
    std::string_view path = *app->bundle_path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty() && path != "/") {
      while (last.size() >= 4 && last.substr(last.size() - 4) == ".app") last.remove_suffix(4);
      out.file_name = std::string(last);
    }
  }
  return out;
}

void to_json(tk::Json& j, const FrontApp& app) {
  j = tk::Json::object();
  j["name"] = tk::or_null(app.name);
  j["fileName"] = tk::or_null(app.file_name);
  j["bundleId"] = tk::or_null(app.bundle_id);
}

MacContext read(bool pointer) {
  MacContext out;
  out.accessibility = platform::accessibility_trusted();
  out.screen_recording = platform::screen_capture_preflight();
  const auto app = platform::frontmost_app();
  if (!app) return out;
  // Filled in before the permission is tested, so the app is named even when Accessibility is off.
  out.app_name = app->name;
  out.bundle_id = app->bundle_id;
  // When this program is in front, its name and bundle id are reported but its windows and the
  // pointer are not read.
  if (!out.accessibility || app->pid == platform::own_pid()) return out;

  if (auto element = ax::application(app->pid)) {
    ax::set_messaging_timeout(*element, kAppTimeout);
    if (auto window = element_attribute(*element, "AXFocusedWindow")) {
      auto title = text_attribute(*window, "AXTitle");
      window->reset();
      if (title) out.window_title = clip(*title, kTitleLimit);
    }
    if (auto focused = element_attribute(*element, "AXFocusedUIElement")) {
      out.focused_role = text_attribute(*focused, "AXRole");
      out.secure_field = is_secure(*focused);
      // Decided before the selection is asked for, so selected text is not requested from an
      // element recognised as a password field.
      if (!out.secure_field) {
        if (auto selected = text_attribute(*focused, "AXSelectedText")) out.selection = cut_selection(*selected);
      }
    }
  }

  if (pointer) {
    auto found = read_pointer();
    out.pointer = std::move(found.pointer);
    if (out.pointer) out.pointer_url = std::move(found.url);
  }
  return out;
}

void to_json(tk::Json& j, const MacContext& c) {
  j = tk::Json::object();
  j["appName"] = tk::or_null(c.app_name);
  j["bundleId"] = tk::or_null(c.bundle_id);
  j["windowTitle"] = tk::or_null(c.window_title);
  j["focusedRole"] = tk::or_null(c.focused_role);
  j["secureField"] = c.secure_field;
  j["selection"] = tk::or_null(c.selection);
  j["pointer"] = tk::or_null(c.pointer);
  j["pointerUrl"] = tk::or_null(c.pointer_url);
  j["accessibility"] = c.accessibility;
  j["screenRecording"] = c.screen_recording;
}

std::optional<int64_t> read_fn_usage(const std::vector<std::string>& args) {
  auto ran = actions::run("/usr/bin/defaults", args, kDefaultsLimit);
  if (!ran.ok() || !ran.value().ok) return std::nullopt;
  // The tool ends its output with a newline, which has to be trimmed because whole_number() takes
  // nothing but a sign and digits.
  return whole_number(velk::text::trim(ran.value().out));
}

std::optional<int64_t> fn_usage() {
  // A global value that is there but is not a whole number also falls through to the second read.
  if (auto v = read_fn_usage({"read", "com.apple.HIToolbox", "AppleFnUsageType"})) return v;
  return read_fn_usage({"-currentHost", "read", "com.apple.HIToolbox", "AppleFnUsageType"});
}

}  // namespace context
