#pragma once
// The toolkit's own operations that pages call as
// "plugin:{facility}|{operation}": app, autostart, event, fs, opener, path,
// webview and window.
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"

namespace tk {

inline constexpr std::string_view kToolkitVersion = "1.0.0";

void register_operations(App& app);
// The names of every operation there is, "plugin:{facility}|{operation}".
std::vector<std::string> operation_names();

}  // namespace tk
