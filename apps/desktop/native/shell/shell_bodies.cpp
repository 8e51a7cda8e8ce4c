/*
 * Adapts page commands to the functions that do the work. Each body reads its arguments by name,
 * calls into `shell`, `links` or `tray`, and wraps the outcome as JSON. Bodies whose call has no
 * result to pass on answer with JSON null.
 */
#include <map>

#include "shell/bodies.h"
#include "shell/links.h"
#include "shell/startup.h"
#include "shell/tray.h"

namespace bodies {

Out open_main_window(tk::App& app, const Args&) {
  shell::open_main_window(app);
  return tk::Json(nullptr);
}

Out links_take(tk::App& app, const Args&) { return tk::Json(links::take(app)); }

Out sign_in_take(tk::App& app, const Args&) {
  // Having no answer waiting is a normal outcome, which the page sees as null.
  auto answer = links::take_sign_in(app);
  return answer ? tk::Json(*answer) : tk::Json(nullptr);
}

Out tray_set_focus(tk::App& app, const Args& args) {
  tray::tray_set_focus(app, args.boolean("on"));
  return tk::Json(nullptr);
}

Out tray_set_labels(tk::App& app, const Args& args) {
  // The labels arrive as one JSON object and are converted to a map of strings before the tray
  // gets them.
  tray::tray_set_labels(app, args.json("labels").get<std::map<std::string, std::string>>());
  return tk::Json(nullptr);
}

Out tray_set_paused(tk::App& app, const Args& args) {
  tray::tray_set_paused(app, args.boolean("on"));
  return tk::Json(nullptr);
}

Out tray_set_quiet(tk::App& app, const Args& args) {
  tray::tray_set_quiet(app, args.boolean("on"));
  return tk::Json(nullptr);
}

Out tray_set_status(tk::App& app, const Args& args) {
  tray::tray_set_status(app, args.text("text"), args.boolean("actionable"));
  return tk::Json(nullptr);
}

Out tray_set_update(tk::App& app, const Args& args) {
  tray::tray_set_update(app, args.boolean("shown"));
  return tk::Json(nullptr);
}

}  // namespace bodies
