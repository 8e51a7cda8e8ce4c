#include "toolkit/ops/ops.h"

#include "toolkit/ops/call.h"

namespace tk {

void register_operations(App& app) {
  ops::register_app(app);
  ops::register_autostart(app);
  ops::register_event(app);
  ops::register_fs(app);
  ops::register_opener(app);
  ops::register_path(app);
  ops::register_webview(app);
  ops::register_window(app);
}

}  // namespace tk
