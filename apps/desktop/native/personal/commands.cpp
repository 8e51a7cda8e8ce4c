#include "personal/commands.h"

#include "personal/mail.h"
#include "personal/notes.h"
#include "personal/things.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace personal {

namespace {

std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  using tk::Json;
  return {
      unbuilt("mac_add_event", off_main, param<std::string>("title"), param<double>("start"), param<double>("end"),
              param<bool>("allDay"), param<std::optional<std::string>>("location"),
              param<std::optional<std::string>>("notes")),
      unbuilt("mac_add_todo", off_main, param<std::string>("title"), param<std::optional<std::string>>("list"),
              param<std::optional<double>>("due"), param<bool>("allDay"), param<std::optional<std::string>>("notes"),
              param<std::optional<std::string>>("url")),
      unbuilt("mac_calendar_events", off_main, param<double>("from"), param<double>("to")),
      unbuilt("mac_complete_todo", off_main, param<std::string>("id")),
      row("mac_mail_inbox", actions_off_main, mail::mac_mail_inbox, param<uint64_t>("secondsBack"),
          param<std::string>("filter"), param<std::string>("wanted")),
      row("mac_mail_message", actions_off_main, mail::mac_mail_message, param<int64_t>("id")),
      row("mac_mail_reply", actions_off_main, mail::mac_mail_reply, param<int64_t>("id")),
      row("mac_mail_show", actions_off_main, mail::mac_mail_show, param<int64_t>("id")),
      unbuilt("mac_move_event", off_main, param<std::string>("id"), param<double>("at"), param<double>("start"),
              param<double>("end")),
      unbuilt("mac_move_todo", off_main, param<std::string>("id"), param<double>("due"), param<bool>("allDay")),
      unbuilt("mac_remove_event", off_main, param<std::string>("id"), param<double>("at")),
      unbuilt("mac_request_calendar", off_main),
      unbuilt("mac_request_todos", off_main),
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
      unbuilt("mac_todos", off_main, param<std::optional<std::string>>("list")),
      unbuilt("mac_todos_done", off_main, param<double>("from"), param<double>("to")),
  };
}

}  // namespace

hub::Subsystem subsystem() { return {rows(), {}}; }

}  // namespace personal
