/*
 * Gets the selected text of the frontmost app in two ways. read() asks the focused accessibility
 * element and also says whether the answer is known and whether the element is editable. copy()
 * posts Command-C, waits for the pasteboard to change and lets insertion take the copied text.
 * Both give up without the Accessibility permission, and neither hands out more than kLongest
 * scalars.
 */
#include "screen/selection.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/key_events.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "screen/context.h"
#include "screen/insertion.h"
#include "toolkit/app.h"
#include "util/text.h"

namespace selection {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr size_t kLongest = 20000;
constexpr float kMessageTimeout = 0.25f;
constexpr uint16_t kKeyC = 8;
constexpr auto kCopyWait = 400ms;
constexpr auto kCopyPoll = 15ms;
// A restore of the person's clipboard still to come is let finish first.
constexpr auto kRestoreWait = 700ms;

}  // namespace

void to_json(tk::Json& j, const Selection& s) {
  j = tk::Json::object();
  // Absent values are written as null, not left out, so the object has the same keys each time.
  j["text"] = s.text ? tk::Json(*s.text) : tk::Json(nullptr);
  j["known"] = s.known;
  j["editable"] = s.editable ? tk::Json(*s.editable) : tk::Json(nullptr);
  j["tooLong"] = s.too_long ? tk::Json(*s.too_long) : tk::Json(nullptr);
}

Selection from_text(std::string text, std::optional<bool> editable) {
  const size_t count = velk::text::scalar_count(text);
  // Too long is a known answer without its text: 20001 scalars give no text and a too_long of
  // 20001, while exactly 20000 pass.
  if (count > kLongest) return {std::nullopt, true, editable, count};
  return {std::move(text), true, editable, std::nullopt};
}

Selection read() {
  // Its `known` is false, meaning the selection couldn't be determined. That differs from known
  // without text, which says nothing usable is selected.
  const Selection nothing;
  if (!platform::accessibility_trusted()) return nothing;
  auto front = platform::frontmost_app();
  if (!front) return nothing;
  auto app = ax::application(front->pid);
  if (!app || !*app) return nothing;
  (void)ax::set_messaging_timeout(*app, kMessageTimeout);
  auto focused_read = ax::copy_attribute(*app, "AXFocusedUIElement");
  if (focused_read.error != ax::Error::Success || !focused_read.value) return nothing;
  const auto* focused_ptr = std::get_if<ax::Element>(&*focused_read.value);
  if (!focused_ptr || !*focused_ptr) return nothing;
  const ax::Element& focused = *focused_ptr;
  (void)ax::set_messaging_timeout(focused, kMessageTimeout);

  std::optional<bool> editable;
  bool settable = false;
  // On an error `editable` stays empty, so unknown is not mistaken for read-only.
  if (ax::is_settable(focused, "AXValue", settable) == ax::Error::Success) editable = settable;
  // Comes before the selection is read, so the text of a password field is never asked for.
  if (context::is_secure(focused)) return {std::nullopt, true, false, std::nullopt};

  auto selected = ax::copy_attribute(focused, "AXSelectedText");
  if (selected.error == ax::Error::Success) {
    const auto* text = selected.value ? std::get_if<ax::Text>(&*selected.value) : nullptr;
    if (!text || text->text.empty()) return {std::nullopt, true, editable, std::nullopt};
    return from_text(std::move(text->text), editable);
  }
  auto range = ax::copy_attribute(focused, "AXSelectedTextRange");
  const auto* r = range.error == ax::Error::Success && range.value ? std::get_if<ax::Range>(&*range.value) : nullptr;
  // The range can still prove that nothing is selected: length 0 is a known empty selection, while
  // a longer or unreadable range leaves the answer unknown.
  return {std::nullopt, r && r->length == 0, editable, std::nullopt};
}

std::optional<std::string> copy(velk::Clock& clock) {
  if (!platform::accessibility_trusted()) return std::nullopt;
  (void)insertion::await_restore(clock, kRestoreWait);
  // The state of the pasteboard must be captured before the key is posted; afterwards it may
  // already hold the copy.
  const uint64_t writes = insertion::own_writes();
  const int64_t count = platform::general_change_count();
  const std::optional<std::string> old_text = platform::general_string();
  std::vector<std::string> secrets;
  for (auto& type : platform::general_types())
    if (insertion::is_secret({type})) secrets.push_back(std::move(type));

  if (!platform::post_key_press(kKeyC, platform::kCommandFlag)) return std::nullopt;
  const auto posted = clock.now();
  while (platform::general_change_count() == count && clock.now() - posted < kCopyWait) clock.sleep_for(kCopyPoll);
  // Judged by the count and not by the time, so a copy landing during the last poll still counts.
  // No change means there is nothing to take or put back.
  if (platform::general_change_count() == count) return std::nullopt;

  // An insertion that wrote meanwhile made this change: nothing is taken or put back.
  auto taken = insertion::take_copy(writes, old_text, secrets);
  if (!taken || taken->secret || !taken->text || taken->text->empty()) return std::nullopt;
  if (velk::text::scalar_count(*taken->text) > kLongest) return std::nullopt;
  return std::move(taken->text);
}

std::optional<std::string> mac_copy_selection(tk::App& app) { return copy(*app.clock()); }

}  // namespace selection
