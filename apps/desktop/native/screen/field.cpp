/*
 * Remembers the text field that has the focus in the front app, then reads it again later or takes
 * a known run of text back out of it. The element sits in a locked slot of the shared state: watch
 * fills it, read and remove work on what it holds, and a successful remove empties it. Removal
 * checks the front app and the exact words first, then selects the range and clears it through
 * accessibility, with the Delete key as the second way. Either way is judged by reading the field
 * again, not by the call's answer alone.
 */
#include "screen/field.h"

#include <array>
#include <chrono>
#include <limits>

#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/context.h"
#include "screen/insertion.h"
#include "util/text.h"
#include "util/utf16.h"

namespace field {
namespace ax = platform::ax;

namespace {

using namespace std::chrono_literals;

constexpr float kFieldTimeout = 0.25f;
// Counted in Unicode scalars, not code units. A longer text is treated as unreadable, not cut
// short.
constexpr size_t kTextLimit = 100000;
constexpr auto kSettlePause = 60ms;
constexpr int kSettlePauses = 8;

constexpr std::array<std::string_view, 4> kFieldRoles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
// Bundle identifiers, matched whole. Only remove refuses these; watch still keeps a field in such
// an app when its role fits.
constexpr std::array<std::string_view, 8> kTerminals = {
    "com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable",  "net.kovidgoyal.kitty",
    "org.alacritty",      "co.zeit.hyper",         "com.mitchellh.ghostty", "com.github.wez.wezterm",
};

constexpr const char* kNoField = "Velk no longer has the field it went into.";
constexpr const char* kGoBack = "Go back to where it was written, then say it again.";
constexpr const char* kTerminal = "In a terminal, what is at the prompt is yours to change.";
constexpr const char* kUnreadable = "That field can no longer be read.";
constexpr const char* kChanged = "It has changed since it was written, so Velk left it as it is.";
constexpr const char* kNoRange = "Velk could not select it.";
constexpr const char* kNoSelect = "That app would not let Velk select it.";
// The sentences down to kNoSelect come back before the text is touched. This one and kCannotTell
// come after an edit was tried, hence the request to look.
constexpr const char* kChangedWhile = "That field changed as Velk took it back. Check what is there.";
constexpr const char* kNoTakeBack = "That app wouldn't let Velk take it back. \u2318Z there may.";
constexpr const char* kNoGrant = "Velk needs Accessibility to take it back.";
constexpr const char* kCannotTell = "Velk could not tell it was taken back. Check what is there.";

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto item : list)
    if (item == s) return true;
  return false;
}

// The code units [start, start + length) of the text, or nothing when the
// range does not fit (the sum overflowing included).
std::optional<std::pair<size_t, size_t>> span(const std::u16string& units, size_t start, size_t length) {
  if (start > std::numeric_limits<size_t>::max() - length) return std::nullopt;
  // A range may end exactly at the end of the text: with 5 units, start 3 and length 2 give {3,
  // 5}, while length 3 would need 6 units and gives nothing.
  if (start + length > units.size()) return std::nullopt;
  return std::pair{start, start + length};
}

}  // namespace

void to_json(tk::Json& j, const FieldText& t) {
  j = tk::Json::object();
  j["value"] = t.value;
  j["caret"] = tk::or_null(t.caret);
}

std::optional<std::string> text_of(const ax::Element& element) {
  auto read = ax::copy_attribute(element, "AXValue");
  if (read.error != ax::Error::Success || !read.value) return std::nullopt;
  auto* text = std::get_if<ax::Text>(&*read.value);
  if (!text || velk::text::scalar_count(text->text) > kTextLimit) return std::nullopt;
  return std::move(text->text);
}

std::optional<std::pair<int64_t, int64_t>> range_of(const ax::Element& element) {
  auto read = ax::copy_attribute(element, "AXSelectedTextRange");
  if (read.error != ax::Error::Success || !read.value) return std::nullopt;
  const auto* range = std::get_if<ax::Range>(&*read.value);
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  return std::pair{range->location, range->length};
}

// The caret is taken as the end of the selection: location 4 and length 3 give 7. The subtraction
// cannot overflow, since range_of lets no negative length through.
std::optional<int64_t> caret_of(const ax::Element& element) {
  const auto range = range_of(element);
  if (!range || range->first > std::numeric_limits<int64_t>::max() - range->second) return std::nullopt;
  return range->first + range->second;
}

// A failed read counts as not focused, which keeps remove from pressing Delete.
bool is_focused(const ax::Element& element) {
  auto read = ax::copy_attribute(element, "AXFocused");
  if (read.error != ax::Error::Success || !read.value) return false;
  const auto* b = std::get_if<ax::Boolean>(&*read.value);
  return b && b->value;
}

bool set(const ax::Element& element, std::string_view name, const ax::Value& value) {
  return ax::set_attribute(element, name, value) == ax::Error::Success;
}

// Offsets count UTF-16 units, so the UTF-8 text is converted first: in "a😀b" the emoji takes two
// units, and start 1 with length 2 gives it whole.
std::optional<std::string> units(std::string_view text, size_t start, size_t length) {
  const std::u16string all = velk::utf16::from_utf8(text);
  const auto s = span(all, start, length);
  if (!s) return std::nullopt;
  return velk::utf16::to_utf8(std::u16string_view(all).substr(s->first, s->second - s->first));
}

std::optional<std::string> without(std::string_view text, size_t start, size_t length) {
  std::u16string all = velk::utf16::from_utf8(text);
  const auto s = span(all, start, length);
  if (!s) return std::nullopt;
  all.erase(s->first, s->second - s->first);
  return velk::utf16::to_utf8(all);
}

std::optional<std::string> settle(const ax::Element& element, const std::string& awaited, velk::Clock& clock) {
  auto text = text_of(element);
  // A text that cannot be read counts as not there yet. The last one read may still differ or be
  // missing, so callers compare it themselves.
  for (int pauses = 0; !(text && *text == awaited) && pauses < kSettlePauses; ++pauses) {
    clock.sleep_for(kSettlePause);
    text = text_of(element);
  }
  return text;
}

std::optional<FieldText> watch(WatchedField& state) {
  // Forgetting comes first, so that an early return below leaves no older field for read or remove
  // to act on. The lock is held for this statement only, not through the accessibility reads.
  state.kept.lock()->reset();
  if (!platform::accessibility_trusted()) return std::nullopt;
  const auto front = platform::frontmost_app();
  if (!front || front->pid == platform::own_pid()) return std::nullopt;
  std::optional<ax::Element> focused;
  {
    auto app = ax::application(front->pid);
    if (!app) return std::nullopt;
    ax::set_messaging_timeout(*app, kFieldTimeout);
    auto read = ax::copy_attribute(*app, "AXFocusedUIElement");
    if (read.error != ax::Error::Success || !read.value) return std::nullopt;
    auto* e = std::get_if<ax::Element>(&*read.value);
    if (!e || !*e) return std::nullopt;
    focused = std::move(*e);
  }
  // A messaging timeout belongs to one element, so the one set on the app does not carry over to
  // the field.
  ax::set_messaging_timeout(*focused, kFieldTimeout);
  const auto role = context::text_attribute(*focused, "AXRole");
  if (!role || !one_of(kFieldRoles, *role)) return std::nullopt;
  if (context::is_secure(*focused)) return std::nullopt;
  auto text = text_of(*focused);
  if (!text) return std::nullopt;
  // Read before the element is moved away on the next line. The field is kept even when its caret
  // is unknown.
  const auto caret = caret_of(*focused);
  *state.kept.lock() = Kept{std::move(*focused)};
  return FieldText{std::move(*text), caret};
}

std::optional<std::string> read(WatchedField& state) {
  auto kept = state.kept.lock();
  if (!*kept) return std::nullopt;
  return text_of((*kept)->element);
}

std::optional<std::string> remove(WatchedField& state, velk::Clock& clock, size_t start, size_t length,
                                  std::string_view expected) {
  // Held to the end, pauses included, so that watch cannot swap the field midway and `el` stays
  // valid.
  auto kept = state.kept.lock();
  if (!*kept) return kNoField;
  const ax::Element& el = (*kept)->element;

  const auto front = platform::frontmost_app();
  pid_t pid = 0;
  if (!front || ax::pid_of(el, pid) != ax::Error::Success || pid != front->pid) return kGoBack;
  if (front->bundle_id && one_of(kTerminals, *front->bundle_id)) return kTerminal;

  // This snapshot serves to check the words, to work out what should remain, and later to tell an
  // ignored edit from a changed field.
  const auto text = text_of(el);
  if (!text) return kUnreadable;
  const auto words = units(*text, start, length);
  // In "Hi there", start 2 and length 6 must still read " there"; `remaining` is then "Hi".
  if (!words || *words != expected) return kChanged;
  const auto remaining = without(*text, start, length);
  if (!remaining) return kChanged;

  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  if (start > kMax || length > kMax) return kNoRange;
  const ax::Range range{static_cast<int64_t>(start), static_cast<int64_t>(length)};
  if (!set(el, "AXSelectedTextRange", range)) return kNoSelect;

  bool by_delete = true;
  // Empty text written over the selection deletes it. An app may accept the call and do nothing,
  // in which case the text is still the snapshot and Delete is tried next.
  if (set(el, "AXSelectedText", ax::Text{""})) {
    const auto now = settle(el, *remaining, clock);
    if (now && *now == *remaining) {
      by_delete = false;
    } else if (!now || *now != *text) {
      // The text is neither the expected result nor the snapshot, or cannot be read, so a Delete
      // now could take something else.
      return kChangedWhile;
    }
  }
  if (by_delete) {
    // Delete goes to whatever has the keyboard focus and acts on its selection, so both are
    // checked again just before; a moved selection would lose other text.
    if (!is_focused(el)) return kGoBack;
    const auto selected = range_of(el);
    if (!selected || selected->first != range.location || selected->second != range.length) return kNoTakeBack;
    if (!insertion::press_delete()) return kNoGrant;
    const auto now = settle(el, *remaining, clock);
    // The field stays kept here, as on the other failures, so a later call can still read it or
    // try again.
    if (!now || *now != *remaining) return kCannotTell;
  }
  // Taken back: the same words cannot be taken back twice.
  kept->reset();
  return std::nullopt;
}

}  // namespace field
