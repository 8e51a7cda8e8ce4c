#pragma once
// What the person is looking at: the Accessibility readers and the text
// clipper the screen code shares, the app in front, the display under the
// pointer, the screen context and the fn key's setting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/screens.h"
#include "toolkit/command.h"

namespace context {

// The attribute's value when it is a plain string that is not blank, trimmed
// of White_Space at both ends; nothing for any other kind of value, a failed
// read or a blank string. The element is borrowed.
std::optional<std::string> text_attribute(const platform::ax::Element& element, std::string_view name);
// The attribute's value when it is a URL whose text begins with "http://" or
// "https://" (lower case), as stored; nothing otherwise.
std::optional<std::string> url_attribute(const platform::ax::Element& element, std::string_view name);
// White_Space runs collapsed to one space and the ends dropped; more than
// `max` characters are cut to the first `max` and "…".
std::string clip(std::string_view text, size_t max);
// Whether the element is a password field (by its subrole, else its role).
bool is_secure(const platform::ax::Element& element);

// The frontmost app's bundle identifier (the program's own when it is in
// front).
std::optional<std::string> front_bundle_id();
// The bounds of the display that holds the pointer, else the main display's;
// nothing when the pointer or the display list cannot be had.
std::optional<platform::DisplayBounds> display_under_pointer();

struct FrontApp {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> bundle_id;
};
// The app in front; all nothing when there is none or it is this program.
FrontApp front_app();
void to_json(tk::Json& j, const FrontApp& app);

struct MacContext {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> focused_role;
  bool secure_field = false;
  std::optional<std::string> selection;
  std::optional<std::string> pointer;
  std::optional<std::string> pointer_url;
  bool accessibility = false;
  bool screen_recording = false;
};
MacContext read(bool pointer);
void to_json(tk::Json& j, const MacContext& context);

// One run of /usr/bin/defaults with `args`: its output as a whole signed
// 64-bit number, or nothing on any failure.
std::optional<int64_t> read_fn_usage(const std::vector<std::string>& args);
// The global setting, else this Mac's own.
std::optional<int64_t> fn_usage();

}  // namespace context

namespace ui {
// The outline code reaches the same clipper under its own name.
inline std::string clip(std::string_view text, size_t max) { return context::clip(text, max); }
}  // namespace ui
