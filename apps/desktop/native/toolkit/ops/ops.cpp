/*
 * Gathers the declarations of the eight facilities into one list, then registers them with an app
 * or gives out their names.
 */
#include "toolkit/ops/ops.h"

#include "toolkit/ops/call.h"

namespace tk {
namespace {

const ops::Declarations& declarations() {
  // Built on first use, once even when threads race for it, and never freed, so references into it
  // stay valid.
  static const auto* all = [] {
    auto* d = new ops::Declarations;
    ops::declare_app(*d);
    ops::declare_autostart(*d);
    ops::declare_event(*d);
    ops::declare_fs(*d);
    ops::declare_opener(*d);
    ops::declare_path(*d);
    ops::declare_webview(*d);
    ops::declare_window(*d);
    return d;
  }();
  return *all;
}

}  // namespace

void register_operations(App& app) {
  for (const auto& [name, operation] : declarations().list) app.register_operation(name, operation);
}

std::vector<std::string> operation_names() {
  std::vector<std::string> names;
  for (const auto& entry : declarations().list) names.push_back(entry.first);
  return names;
}

}  // namespace tk
