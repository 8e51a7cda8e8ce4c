// plugin:event: events from one page to the windows, and the bookkeeping of
// who listens.
#include "toolkit/ops/call.h"
#include "toolkit/ops/listeners.h"

namespace tk::ops {
namespace {

Answer emit(const Call& call) {
  TK_LET(event, call.event_name("event"));
  // The payload is optional: an absent one is sent as null.
  VELK_TRY(call.app.emit(event, call.value("payload")));
  return Json();
}

Answer emit_to(const Call& call) {
  TK_LET(target, call.text("target"));
  TK_LET(event, call.event_name("event"));
  VELK_TRY(call.app.emit_to(target, event, call.value("payload")));
  return Json();
}

Answer listen(const Call& call) {
  TK_LET(event, call.event_name("event"));
  // The label comes from the call, so a page registers under its own window. The target is stored
  // as the JSON value given, without a check of its type.
  return Json(add_listener({"event", event, call.invoke.label, call.value("target")}));
}

Answer unlisten(const Call& call) {
  TK_LET(event, call.event_name("event"));
  // The key here is "eventId", while plugin:app reads "id" for the same purpose.
  TK_LET(id, call.id("eventId"));
  remove_listener("event", event, id);
  return Json();
}

}  // namespace

void declare_event(Declarations& ops) {
  add(ops, "plugin:event|emit", emit);
  add(ops, "plugin:event|emit_to", emit_to);
  add(ops, "plugin:event|listen", listen);
  add(ops, "plugin:event|unlisten", unlisten);
}

}  // namespace tk::ops
