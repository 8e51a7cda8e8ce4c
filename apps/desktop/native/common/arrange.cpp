/*
 * Finds a running app by name in one pass over the running apps, returning at the first exact
 * match and meanwhile remembering the first partial one.
 */
#include "common/arrange.h"

#include <utility>
#include <vector>

#include "util/lower_case.h"
#include "util/text.h"

namespace arrange {

velk::Result<NamedApp> app_named(std::optional<std::string_view> name) {
  std::string_view trimmed = name ? velk::text::trim(*name) : std::string_view{};
  if (trimmed.empty()) {
    auto front = platform::frontmost_app();
    if (!front) return velk::Err{"There is no app in front."};
    std::string shown = front->name.value_or("The app");
    return NamedApp{std::move(*front), std::move(shown)};
  }
  const std::string query = velk::text::lower_case(trimmed);
  std::optional<NamedApp> containing;
  size_t contain_count = 0;
  for (auto& app : platform::running_apps()) {
    if (app.activation_policy != 0 || !app.name) continue;
    const std::string lowered = velk::text::lower_case(*app.name);
    if (lowered == query) {
      // Copied before the app is moved from, since the name lives inside it.
      std::string shown = *app.name;
      return NamedApp{std::move(app), std::move(shown)};
    }
    if (lowered.find(query) == std::string::npos) continue;
    // Later partial matches are only counted: "note" with Notes and Notebook open comes to 2 and
    // ends in the error below.
    if (++contain_count == 1) {
      std::string shown = *app.name;
      containing = NamedApp{std::move(app), std::move(shown)};
    }
  }
  if (contain_count == 1) return std::move(*containing);
  return velk::Err{std::string(trimmed) + " is not open."};
}

}  // namespace arrange
