#pragma once
// Running apps found by the name the person said.
#include <optional>
#include <string>
#include <string_view>

#include "platform/running_apps.h"
#include "util/result.h"

namespace arrange {

// A running application and the name it is shown by.
struct NamedApp {
  platform::RunningApp app;
  std::string name;
};

// The running app the person named. With a name that is not blank: among the
// regular apps with a shown name (hidden ones too, the program itself too), in
// the workspace's order, the first whose name equals the trimmed name ignoring
// case, else the only one whose name contains it; else "{name} is not open.".
// Without a name, or a blank one: the app in front ("The app" when it has no
// name), else "There is no app in front.".
velk::Result<NamedApp> app_named(std::optional<std::string_view> name);

}  // namespace arrange
