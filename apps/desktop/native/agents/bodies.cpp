/*
 * Joins the command table to the functions that do the agents' work. A body that needs the app
 * data folder finds it first and stops with an error when there is none; it then calls into
 * connect, approvals, events, terminal or coding and hands the typed value back as JSON. Errors
 * pass through with their text unchanged, and nothing is remembered between calls.
 */
#include "agents/bodies.h"

#include "agents/approvals.h"
#include "agents/coding.h"
#include "agents/connect.h"
#include "agents/events.h"
#include "agents/terminal.h"
#include "common/helpers.h"
#include "platform/running_apps.h"

namespace agents::commands {
namespace fs = std::filesystem;
using velk::Err;
using velk::Result;

namespace {

// The toolkit's path resolver's own text for an unknown app data folder.
Result<fs::path> app_data(tk::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return Err{"could not find the app data folder"};
  return *dir;
}

// T needs a to_json of its own, which the Json constructor finds by the type; a failed result
// never reaches it.
template <class T>
Result<tk::Json> as_json(Result<T> r) {
  if (!r.ok()) return Err{r.error()};
  return tk::Json(r.value());
}

}  // namespace

tk::Json agents_status() { return tk::Json(status()); }

Result<tk::Json> agents_connect(tk::App& app, std::string agent) {
  auto dir = app_data(app);
  if (!dir.ok()) return Err{dir.error()};
  return as_json(connect(agent, dir.value()));
}

Result<tk::Json> agents_disconnect(std::string agent) { return as_json(disconnect(agent)); }

Result<tk::Json> agents_approvals(tk::App& app, bool on) {
  auto dir = app_data(app);
  if (!dir.ok()) return Err{dir.error()};
  return as_json(set_approvals(on, dir.value()));
}

Result<void> agents_answer(tk::App& app, std::string id, std::string word) {
  auto dir = app_data(app);
  if (!dir.ok()) return Err{dir.error()};
  return answer(dir.value(), id, word);
}

Result<tk::Json> events_in(const fs::path& dir, std::optional<uint64_t> offset) {
  auto read = events(dir, offset);
  if (!read.ok()) return Err{read.error()};
  // events() fills in only the lines and the offset. The waiting requests and the front app are
  // joined on here, so a caller gets all four from one call.
  AgentLines out = std::move(read.value());
  out.approvals = waiting(dir);
  // The front app matters only while a request waits.
  if (!out.approvals.empty()) {
    // With no front app found, front stays unset and goes out as null, the same as when no request
    // waits.
    if (auto front = platform::frontmost_app()) out.front = std::move(front->bundle_id);
  }
  return tk::Json(out);
}

Result<tk::Json> agents_events(tk::App& app, std::optional<uint64_t> offset) {
  auto dir = app_data(app);
  if (!dir.ok()) return Err{dir.error()};
  return events_in(dir.value(), offset);
}

// Only the name of the app that was shown goes back, as a plain string and not as JSON.
Result<std::string> agents_show(std::string tty) {
  auto shown = terminal::show_app(tty);
  if (!shown.ok()) return Err{shown.error()};
  return shown.value().name;
}

Result<tk::Json> mac_coding_projects() {
  auto home = actions::home();
  if (!home.ok()) return Err{home.error()};
  return tk::Json(coding::projects(home.value()));
}

Result<tk::Json> mac_start_coding_task(std::string path, std::string agent, std::string task) {
  return as_json(coding::start(path, agent, task));
}

Result<tk::Json> mac_coding_agent_front(std::string tty, std::string agent) {
  return as_json(coding::front(tty, agent));
}

}  // namespace agents::commands
