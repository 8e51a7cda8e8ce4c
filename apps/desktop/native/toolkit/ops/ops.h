#pragma once
// The toolkit's own operations that pages call as
// "plugin:{facility}|{operation}": app, autostart, event, fs, opener, path,
// webview and window. Facilities not listed here stay unregistered and answer
// "… is not implemented in this build".
#include <string_view>

#include "toolkit/app.h"

namespace tk {

inline constexpr std::string_view kToolkitVersion = "1.0.0";

void register_operations(App& app);

}  // namespace tk
