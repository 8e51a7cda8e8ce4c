/*
 * Binds the names the page calls to the functions that do the work, for calendar, reminders, mail,
 * notes and the to-do app. Each row holds a command name, where it runs, the function, and the
 * names and types of its arguments. Calendar and reminder functions need a clock to wait on, so
 * small lambdas fetch it from the app; the others take only the page's arguments and are listed
 * directly. The rows are built by rows and handed over through subsystem, with no state kept here.
 */
#include "personal/commands.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "personal/calendar.h"
#include "personal/mail.h"
#include "personal/notes.h"
#include "personal/things.h"
#include "personal/todos.h"

namespace personal {

namespace {

// The params stand in the same order as the function's arguments after the app. Neighbours often
// share a type, such as start and end, so swapping two of them would still compile while mixing up
// their values. The strings are the page's own keys, hence "allDay" beside all_day.
std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  using tk::Json;
  // Listed by command name in alphabetical order. Commands that may wait for a person's answer or
  // for a script run off the main thread, since a calendar request alone can block for 90 s;
  // mac_things_installed is the one row marked main_thread.
  return {
      row(
          "mac_add_event", off_main,
          [](tk::App& app, const std::string& title, double start, double end, bool all_day,
             const std::optional<std::string>& location, const std::optional<std::string>& notes) {
            // The clock passed here is the one the wait for access is measured on. Location and
            // notes are optional, and calendar::add treats blank ones as absent.
            return calendar::add(*app.clock(), title, start, end, all_day, location, notes);
          },
          param<std::string>("title"), param<double>("start"), param<double>("end"), param<bool>("allDay"),
          param<std::optional<std::string>>("location"), param<std::optional<std::string>>("notes")),
      row(
          "mac_add_todo", off_main,
          [](tk::App& app, const std::string& title, const std::optional<std::string>& list, std::optional<double> due,
             bool all_day, const std::optional<std::string>& notes, const std::optional<std::string>& url) {
            // The due time may be missing while the all-day flag is required, so the two travel as
            // separate arguments.
            return todos::add(*app.clock(), title, list, due, all_day, notes, url);
          },
          param<std::string>("title"), param<std::optional<std::string>>("list"), param<std::optional<double>>("due"),
          param<bool>("allDay"), param<std::optional<std::string>>("notes"), param<std::optional<std::string>>("url")),
      row(
          "mac_calendar_events", off_main,
          [](tk::App& app, double from, double to) { return calendar::events(*app.clock(), from, to); },
          param<double>("from"), param<double>("to")),
      row(
          "mac_complete_todo", off_main,
          [](tk::App& app, const std::string& id) { return todos::complete(*app.clock(), id); },
          param<std::string>("id")),
      row("mac_mail_inbox", actions_off_main, mail::mac_mail_inbox, param<uint64_t>("secondsBack"),
          param<std::string>("filter"), param<std::string>("wanted")),
      row("mac_mail_message", actions_off_main, mail::mac_mail_message, param<int64_t>("id")),
      row("mac_mail_reply", actions_off_main, mail::mac_mail_reply, param<int64_t>("id")),
      row("mac_mail_show", actions_off_main, mail::mac_mail_show, param<int64_t>("id")),
      row(
          "mac_move_event", off_main,
          [](tk::App& app, const std::string& id, double at, double start, double end) {
            // Three times in a row: at is the start the occurrence was read with and only finds
            // it, while start and end are where it goes.
            return calendar::reschedule(*app.clock(), id, at, start, end);
          },
          param<std::string>("id"), param<double>("at"), param<double>("start"), param<double>("end")),
      row(
          "mac_move_todo", off_main,
          [](tk::App& app, const std::string& id, double due, bool all_day) {
            // The flag goes before the time here, the reverse of the order in the row. C++
            // converts between bool and double silently, so take care when touching either order.
            return todos::move_to(*app.clock(), id, all_day, due);
          },
          param<std::string>("id"), param<double>("due"), param<bool>("allDay")),
      row(
          "mac_remove_event", off_main,
          [](tk::App& app, const std::string& id, double at) { return calendar::remove(*app.clock(), id, at); },
          param<std::string>("id"), param<double>("at")),
      row("mac_request_calendar", off_main,
          [](tk::App& app) { return calendar::request(platform::event_store::Entity::events, *app.clock()); }),
      row("mac_request_todos", off_main,
          [](tk::App& app) { return calendar::request(platform::event_store::Entity::reminders, *app.clock()); }),
      row("mac_search_notes", actions_off_main, notes::mac_search_notes, param<std::string>("query")),
      row("mac_things_add", actions_off_main, things::mac_things_add, param<std::string>("title"),
          param<std::optional<std::string>>("list"), param<std::optional<std::string>>("notes"),
          param<std::optional<int32_t>>("year"), param<std::optional<uint32_t>>("month"),
          param<std::optional<uint32_t>>("day")),
      row("mac_things_complete", actions_off_main, things::mac_things_complete, param<std::string>("id")),
      row("mac_things_done", actions_off_main, things::mac_things_done, param<double>("from"), param<double>("to")),
      row("mac_things_installed", main_thread, things::mac_things_installed),
      row("mac_things_move", actions_off_main, things::mac_things_move, param<std::string>("id"),
          param<int32_t>("year"), param<uint32_t>("month"), param<uint32_t>("day")),
      row("mac_things_todos", actions_off_main, things::mac_things_todos, param<std::optional<std::string>>("list")),
      row(
          "mac_todos", off_main,
          [](tk::App& app, const std::optional<std::string>& list) { return todos::open(*app.clock(), list); },
          param<std::optional<std::string>>("list")),
      row(
          "mac_todos_done", off_main,
          [](tk::App& app, double from, double to) { return todos::done(*app.clock(), from, to); },
          param<double>("from"), param<double>("to")),

  };
}

}  // namespace

// The second member is left empty: this part brings commands and no steps. Each call builds the
// rows anew.
hub::Subsystem subsystem() { return {rows(), {}}; }

}  // namespace personal
