// plugin:app: what the app is, and listeners for its own events.
#include "toolkit/ops/call.h"
#include "toolkit/ops/listeners.h"
#include "toolkit/ops/ops.h"

namespace tk::ops {
namespace {

// The listener is stored under the label of the calling page, taken from the call itself and not
// from an argument. The "app" group keeps it apart from those that plugin:event adds under
// "event".
Answer register_listener(const Call& call) {
  TK_LET(event, call.event_name("event"));
  return Json(add_listener({"app", event, call.invoke.label, Json()}));
}

// Both arguments are read before anything is removed, so a bad id leaves the listeners as they
// are. The answer is null.
Answer remove_app_listener(const Call& call) {
  TK_LET(event, call.event_name("event"));
  TK_LET(id, call.id("id"));
  remove_listener("app", event, id);
  return Json();
}

}  // namespace

void declare_app(Declarations& ops) {
  // The context is read at each call, not when the operation is declared.
  add(ops, "plugin:app|name", [](const Call& call) -> Answer { return Json(call.app.context().name); });
  add(ops, "plugin:app|version", [](const Call& call) -> Answer { return Json(call.app.context().version); });
  add(ops, "plugin:app|identifier", [](const Call& call) -> Answer { return Json(call.app.context().identifier); });
  add(ops, "plugin:app|toolkit_version", [](const Call&) -> Answer { return Json(std::string(kToolkitVersion)); });
  add(ops, "plugin:app|bundle_type", [](const Call&) -> Answer { return Json("App"); });
  add(ops, "plugin:app|supports_multiple_windows", [](const Call&) -> Answer { return Json(true); });
  add(ops, "plugin:app|register_listener", register_listener);
  add(ops, "plugin:app|remove_listener", remove_app_listener);
}

}  // namespace tk::ops
