/*
 * Builds the table that ties command names to the functions carrying them out, and hands it over
 * together with a power hook as one subsystem. Each row gives the name, how the handler is run,
 * the handler and the names of its parameters. No work on a request is done here; the handlers
 * check their own input or pass it on.
 */
#include "actions/commands.h"

#include "actions/actions.h"
#include "actions/control.h"
#include "actions/disk.h"
#include "actions/health.h"
#include "actions/media.h"
#include "actions/network.h"
#include "actions/power.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace actions {

namespace {

// Parameters stand in the order of the handler's arguments and are matched by position. In
// mac_new_note both are strings, so swapping "title" and "body" would still compile and mix them
// up. The quoted names are the keys of the request, which is why "bundleId" differs from the C++
// spelling.
std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  using tk::Json;
  // The second entry is chosen row by row: mac_media is set to main_thread, big files, disk space
  // and power use tk::cmd::off_main, and the rest use actions_off_main. Rows are kept in order of
  // name.
  return {
      row("mac_big_files", tk::cmd::off_main, disk::mac_big_files, opt_usize("limit")),
      row("mac_call", actions_off_main, control::mac_call, param<std::string>("number")),
      row("mac_capture_screen", actions_off_main, actions::mac_capture_screen),
      row("mac_dark_mode", actions_off_main, control::dark, param<std::string>("mode")),
      row("mac_disk_space", tk::cmd::off_main, disk::space),
      row("mac_display_sleep", actions_off_main, control::display_sleep),
      row("mac_find_contact", actions_off_main, actions::mac_find_contact, param<std::string>("name")),
      row("mac_find_files", actions_off_main, actions::mac_find_files, param<std::string>("query"), opt_usize("limit")),
      row("mac_hide_app", actions_off_main, health::hide_app, param<std::string>("name")),
      row("mac_hide_others", actions_off_main, health::hide_others, param<std::optional<std::string>>("keep")),
      row("mac_internet_test", actions_off_main, network::test),
      row("mac_keep_awake", actions_off_main, control::keep_awake, param<uint32_t>("minutes")),
      row("mac_list_shortcuts", actions_off_main, actions::mac_list_shortcuts),
      row("mac_load", actions_off_main, health::load),
      row("mac_lock_screen", actions_off_main, control::mac_lock_screen),
      row("mac_media", main_thread, media::mac_media, param<std::string>("action")),
      row("mac_new_note", actions_off_main, actions::mac_new_note, param<std::string>("title"),
          param<std::string>("body")),
      row("mac_open_app", actions_off_main, actions::mac_open_app, param<std::string>("name"),
          param<std::optional<std::string>>("bundleId")),
      row("mac_open_file", actions_off_main, actions::mac_open_file, param<std::string>("path"), param<bool>("reveal")),
      row("mac_open_place", actions_off_main, control::mac_open_place, param<std::string>("place")),
      row("mac_open_settings", actions_off_main, control::mac_open_settings, param<std::string>("pane")),
      row("mac_open_url", actions_off_main, actions::mac_open_url, param<std::string>("url")),
      row("mac_power", tk::cmd::off_main, power::read),
      row("mac_quit_app", actions_off_main, health::quit, param<std::string>("name")),
      row("mac_run_shortcut", actions_off_main, actions::mac_run_shortcut, param<std::string>("name"),
          param<std::optional<std::string>>("input")),
      row("mac_send_message", actions_off_main, actions::mac_send_message, param<std::string>("to"),
          param<std::string>("text")),
      row("mac_set_volume", actions_off_main, actions::mac_set_volume, param<std::optional<uint8_t>>("percent"),
          param<std::optional<bool>>("muted")),
      row("mac_show_all", actions_off_main, health::show_all),
  };
}

}  // namespace

// power::install is passed as a function for the Power slot and is not called here. The rows are
// built anew on each call.
hub::Subsystem subsystem() { return {rows(), {{hub::Slot::Power, power::install}}}; }

}  // namespace actions
