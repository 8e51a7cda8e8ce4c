/*
 * Builds what the shell adds to the program: a table of commands and a list of start-up steps. A
 * row joins a command's name to the place it runs, the function behind it and its named
 * parameters; a step joins a hub::Slot to a function or to a group of state types. subsystem()
 * returns both together, and building the table calls none of the commands.
 */
#include "shell/commands.h"

#include "shell/crash.h"
#include "shell/entry.h"
#include "shell/grants.h"
#include "shell/keys.h"
#include "shell/kit/kit.h"
#include "shell/links.h"
#include "shell/notch.h"
#include "shell/panel.h"
#include "shell/pet.h"
#include "shell/services.h"
#include "shell/startup.h"
#include "shell/states.h"
#include "shell/tray.h"
#include "shell/updates.h"

namespace shell {

namespace {

// The param entries stand in the order of the function's own parameters after the app, and carry
// their types. The name is the caller's spelling and may differ from the C++ one: "sinceMs" feeds
// since_ms of crash::crash_reports. A change to a function's parameters needs the same change in
// its row.
std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  // The second column decides where the function runs, so check it when a body changes.
  // crash_reports lists a folder and reads several files and is therefore off_main, while
  // crash_panic_take handles a single small record and stays on main_thread.
  return {
      row("open_main_window", main_thread, shell::open_main_window),
      row("notch_geometry", main_thread, notch::notch_geometry),
      row("notch_present", main_thread, notch::notch_present),
      row("notch_set_interactive", main_thread, notch::notch_set_interactive, param<std::optional<Rect>>("rect")),
      row("entry_hide", main_thread, entry::hide),
      row("entry_show", main_thread, entry::show, param<std::optional<std::string>>("mode")),
      row("mac_show_in_captures", main_thread, panel::show_in_captures, param<bool>("shown")),
      row("pet_set_visible", main_thread, pet::set_visible, param<bool>("visible")),
      row("links_take", main_thread, links::take),
      row("sign_in_take", main_thread, links::take_sign_in),
      row("tray_set_focus", main_thread, tray::tray_set_focus, param<bool>("on")),
      row("tray_set_labels", main_thread, tray::tray_set_labels, param<std::map<std::string, std::string>>("labels")),
      row("tray_set_paused", main_thread, tray::tray_set_paused, param<bool>("on")),
      row("tray_set_quiet", main_thread, tray::tray_set_quiet, param<bool>("on")),
      row("tray_set_status", main_thread, tray::tray_set_status, param<std::string>("text"), param<bool>("actionable")),
      row("tray_set_update", main_thread, tray::tray_set_update, param<bool>("shown")),
      row("mac_services_registered", actions_off_main, services::mac_services_registered),
      row("services_take", main_thread, services::services_take),
      row("mac_kit", main_thread, kit::mac_kit),
      row("crash_panic_take", main_thread, crash::crash_panic_take),
      row("crash_reports", off_main, crash::crash_reports, param<uint64_t>("sinceMs")),
      row("update_check", pool, updates::check_command),
      row("update_install", pool, updates::install_command),
      row("accessibility_trusted", main_thread, grants::accessibility_trusted),
      row("mac_about", off_main, grants::mac_about),
      row("mac_automation", pool, grants::mac_automation),
      row("mac_calendar_access", main_thread, grants::mac_calendar_access),
      row("mac_display_count", off_main, grants::mac_display_count),
      row("mac_idle_seconds", main_thread, grants::mac_idle_seconds),
      row("mac_languages", main_thread, grants::mac_languages),
      row("mac_microphone_access", main_thread, grants::mac_microphone_access),
      row("mac_request_microphone", actions_off_main, grants::mac_request_microphone),
      row("mac_todos_access", main_thread, grants::mac_todos_access),
      row("request_screen_recording", main_thread, grants::request_screen_recording),
      row("screen_recording_allowed", main_thread, grants::screen_recording_allowed),
  };
}

}  // namespace

// Each call builds a new table and list.
hub::Subsystem subsystem() {
  // The four shell states share one slot, while Updates has a slot of its own. The lambda gives
  // install_on_quit the shape of a step and drops anything it returns.
  return {rows(),
          {
              hub::states<PendingLinks, PendingSignIn, PendingServices, NotchState>(hub::Slot::ShellStates),
              hub::states<Updates>(hub::Slot::UpdatesState),
              {hub::Slot::Panels, create_panels},
              {hub::Slot::Keys, keys::install},
              {hub::Slot::Services, services::install},
              {hub::Slot::InstallOnQuit, [](tk::App& app) { updates::install_on_quit(app); }},
          }};
}

}  // namespace shell
