// The table of named commands. A row whose body is null answers
// "{name} is not available in this build" after its arguments are decoded;
// those rows are the work still to come, and they shrink as it lands.
#include "shell/bodies.h"
#include "shell/crash.h"
#include "shell/kit/kit.h"
#include "shell/services.h"
#include "shell/entry.h"
#include "shell/notch.h"
#include "shell/panel.h"
#include "shell/pet.h"
#include "shell/dispatch.h"
#include "shell/updates.h"

namespace cmd {
namespace {

namespace t = types;

Command sync(std::string_view name, bool app, std::vector<Param> params, Body body) {
  return {name, Kind::Sync, Work::Main, app, false, std::move(params), body};
}
Command async(std::string_view name, Work work, bool app, std::vector<Param> params, Body body) {
  return {name, Kind::Async, work, app, false, std::move(params), body};
}

constexpr bool App = true, NoApp = false;
constexpr Work Off = Work::OffMain, Act = Work::ActionsOffMain, Pool = Work::Pool, InTask = Work::Task;

std::vector<Command> build() {
  std::vector<Command> c;
  // Application shell.
  c.push_back(sync("open_main_window", App, {}, bodies::open_main_window));
  c.push_back(sync("notch_geometry", App, {}, bodies::notch_geometry));
  c.push_back(sync("notch_present", App, {}, bodies::notch_present));
  c.push_back(sync("notch_set_interactive", App, {{"rect", &t::opt_rect}}, bodies::notch_set_interactive));
  c.push_back(sync("entry_hide", App, {}, bodies::entry_hide));
  c.push_back(sync("entry_show", App, {{"mode", &t::opt_text}}, bodies::entry_show));
  c.push_back(sync("mac_show_in_captures", App, {{"shown", &t::boolean}}, bodies::mac_show_in_captures));
  c.push_back(sync("pet_set_visible", App, {{"visible", &t::boolean}}, bodies::pet_set_visible));
  c.push_back(sync("links_take", App, {}, bodies::links_take));
  c.push_back(sync("sign_in_take", App, {}, bodies::sign_in_take));
  c.push_back(sync("tray_set_focus", App, {{"on", &t::boolean}}, bodies::tray_set_focus));
  c.push_back(sync("tray_set_labels", App, {{"labels", &t::map_text}}, bodies::tray_set_labels));
  c.push_back(sync("tray_set_paused", App, {{"on", &t::boolean}}, bodies::tray_set_paused));
  c.push_back(sync("tray_set_quiet", App, {{"on", &t::boolean}}, bodies::tray_set_quiet));
  c.push_back(sync("tray_set_status", App, {{"text", &t::text}, {"actionable", &t::boolean}}, bodies::tray_set_status));
  c.push_back(sync("tray_set_update", App, {{"shown", &t::boolean}}, bodies::tray_set_update));
  c.push_back(async("mac_services_registered", Act, NoApp, {}, services::mac_services_registered));
  {
    Command take = sync("services_take", NoApp, {}, services::services_take);
    take.takes_pending = true;
    c.push_back(std::move(take));
  }
  c.push_back(sync("mac_kit", NoApp, {}, kit::mac_kit));
  c.push_back(sync("crash_panic_take", App, {}, crash::crash_panic_take));
  c.push_back(async("crash_reports", Off, App, {{"sinceMs", &t::u64}}, crash::crash_reports));
  c.push_back(async("update_check", Pool, App, {}, updates::check_command));
  c.push_back(async("update_install", Pool, App, {}, updates::install_command));
  c.push_back(sync("accessibility_trusted", NoApp, {}, bodies::accessibility_trusted));
  c.push_back(async("mac_about", Off, App, {}, bodies::mac_about));
  c.push_back(async("mac_automation", Pool, NoApp, {}, bodies::mac_automation));
  c.push_back(sync("mac_calendar_access", NoApp, {}, bodies::mac_calendar_access));
  c.push_back(async("mac_display_count", Off, NoApp, {}, bodies::mac_display_count));
  c.push_back(sync("mac_idle_seconds", NoApp, {}, bodies::mac_idle_seconds));
  c.push_back(sync("mac_languages", NoApp, {}, bodies::mac_languages));
  c.push_back(sync("mac_microphone_access", NoApp, {}, bodies::mac_microphone_access));
  c.push_back(async("mac_request_microphone", Act, NoApp, {}, bodies::mac_request_microphone));
  c.push_back(sync("mac_todos_access", NoApp, {}, bodies::mac_todos_access));
  c.push_back(sync("request_screen_recording", NoApp, {}, bodies::request_screen_recording));
  c.push_back(sync("screen_recording_allowed", NoApp, {}, bodies::screen_recording_allowed));

  // Screen reading and UI automation.
  c.push_back(sync("copy_text", NoApp, {{"text", &t::text}}, nullptr));
  c.push_back(async("fn_key_usage", Off, NoApp, {}, nullptr));
  c.push_back(sync("insert_text", NoApp, {{"text", &t::text}}, nullptr));
  c.push_back(async("mac_banners", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_banners_probe", Off, NoApp, {}, nullptr));
  c.push_back(sync("mac_clipboard", NoApp, {}, nullptr));
  c.push_back(async("mac_context", Off, NoApp, {{"pointer", &t::boolean}}, nullptr));
  c.push_back(async("mac_copy_selection", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_front_app", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_front_link", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_grab_picture", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_grab_text", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_menu_items", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_message_read", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_message_waiting", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_move_window", Off, NoApp, {{"name", &t::opt_text}, {"frame", &t::rect}}, nullptr));
  c.push_back(async("mac_press_menu", Act, NoApp, {{"bundle", &t::text}, {"path", &t::text_list}}, nullptr));
  c.push_back(async("mac_read_watched", Off, App, {}, nullptr));
  c.push_back(async("mac_read_window", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_read_window_aloud", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_remove_watched", Off, App, {{"start", &t::size}, {"length", &t::size}, {"expected", &t::text}}, nullptr));
  c.push_back(async("mac_selection", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_ui_act", Act, NoApp, {{"generation", &t::u64}, {"step", &t::ui_step}}, nullptr));
  c.push_back(async("mac_ui_outline", Act, NoApp, {{"app", &t::opt_text}}, nullptr));
  c.push_back(sync("mac_watch_clipboard", App, {{"on", &t::boolean}}, nullptr));
  c.push_back(async("mac_watch_field", Off, App, {}, nullptr));
  c.push_back(async("mac_window_layout", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_window_place", Off, App, {{"name", &t::opt_text}}, nullptr));
  c.push_back(sync("press_return", NoApp, {}, nullptr));
  c.push_back(sync("request_accessibility", NoApp, {}, nullptr));

  // Personal information apps.
  c.push_back(async("mac_add_event", Off, NoApp,
                    {{"title", &t::text}, {"start", &t::f64}, {"end", &t::f64}, {"allDay", &t::boolean},
                     {"location", &t::opt_text}, {"notes", &t::opt_text}},
                    nullptr));
  c.push_back(async("mac_add_todo", Off, NoApp,
                    {{"title", &t::text}, {"list", &t::opt_text}, {"due", &t::opt_f64}, {"allDay", &t::boolean},
                     {"notes", &t::opt_text}, {"url", &t::opt_text}},
                    nullptr));
  c.push_back(async("mac_calendar_events", Off, NoApp, {{"from", &t::f64}, {"to", &t::f64}}, nullptr));
  c.push_back(async("mac_complete_todo", Off, NoApp, {{"id", &t::text}}, nullptr));
  c.push_back(async("mac_mail_inbox", Act, NoApp, {{"secondsBack", &t::u64}, {"filter", &t::text}, {"wanted", &t::text}},
                    nullptr));
  c.push_back(async("mac_mail_message", Act, NoApp, {{"id", &t::i64}}, nullptr));
  c.push_back(async("mac_mail_reply", Act, NoApp, {{"id", &t::i64}}, nullptr));
  c.push_back(async("mac_mail_show", Act, NoApp, {{"id", &t::i64}}, nullptr));
  c.push_back(async("mac_move_event", Off, NoApp, {{"id", &t::text}, {"at", &t::f64}, {"start", &t::f64}, {"end", &t::f64}},
                    nullptr));
  c.push_back(async("mac_move_todo", Off, NoApp, {{"id", &t::text}, {"due", &t::f64}, {"allDay", &t::boolean}}, nullptr));
  c.push_back(async("mac_remove_event", Off, NoApp, {{"id", &t::text}, {"at", &t::f64}}, nullptr));
  c.push_back(async("mac_request_calendar", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_request_todos", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_search_notes", Act, NoApp, {{"query", &t::text}}, nullptr));
  c.push_back(async("mac_things_add", Act, NoApp,
                    {{"title", &t::text}, {"list", &t::opt_text}, {"notes", &t::opt_text}, {"year", &t::opt_i32},
                     {"month", &t::opt_u32}, {"day", &t::opt_u32}},
                    nullptr));
  c.push_back(async("mac_things_complete", Act, NoApp, {{"id", &t::text}}, nullptr));
  c.push_back(async("mac_things_done", Act, NoApp, {{"from", &t::f64}, {"to", &t::f64}}, nullptr));
  c.push_back(sync("mac_things_installed", NoApp, {}, nullptr));
  c.push_back(async("mac_things_move", Act, NoApp, {{"id", &t::text}, {"year", &t::i32}, {"month", &t::u32}, {"day", &t::u32}},
                    nullptr));
  c.push_back(async("mac_things_todos", Act, NoApp, {{"list", &t::opt_text}}, nullptr));
  c.push_back(async("mac_todos", Off, NoApp, {{"list", &t::opt_text}}, nullptr));
  c.push_back(async("mac_todos_done", Off, NoApp, {{"from", &t::f64}, {"to", &t::f64}}, nullptr));

  // Mac actions and system control.
  c.push_back(async("mac_big_files", Off, NoApp, {{"limit", &t::opt_size}}, nullptr));
  c.push_back(async("mac_call", Act, NoApp, {{"number", &t::text}}, nullptr));
  c.push_back(async("mac_capture_screen", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_dark_mode", Act, NoApp, {{"mode", &t::text}}, nullptr));
  c.push_back(async("mac_disk_space", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_display_sleep", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_find_contact", Act, NoApp, {{"name", &t::text}}, nullptr));
  c.push_back(async("mac_find_files", Act, NoApp, {{"query", &t::text}, {"limit", &t::opt_size}}, nullptr));
  c.push_back(async("mac_hide_app", Act, NoApp, {{"name", &t::text}}, nullptr));
  c.push_back(async("mac_hide_others", Act, NoApp, {{"keep", &t::opt_text}}, nullptr));
  c.push_back(async("mac_internet_test", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_keep_awake", Act, NoApp, {{"minutes", &t::u32}}, nullptr));
  c.push_back(async("mac_list_shortcuts", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_load", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_lock_screen", Act, NoApp, {}, nullptr));
  c.push_back(sync("mac_media", NoApp, {{"action", &t::text}}, nullptr));
  c.push_back(async("mac_new_note", Act, NoApp, {{"title", &t::text}, {"body", &t::text}}, nullptr));
  c.push_back(async("mac_open_app", Act, NoApp, {{"name", &t::text}, {"bundleId", &t::opt_text}}, nullptr));
  c.push_back(async("mac_open_file", Act, NoApp, {{"path", &t::text}, {"reveal", &t::boolean}}, nullptr));
  c.push_back(async("mac_open_place", Act, NoApp, {{"place", &t::text}}, nullptr));
  c.push_back(async("mac_open_settings", Act, NoApp, {{"pane", &t::text}}, nullptr));
  c.push_back(async("mac_open_url", Act, NoApp, {{"url", &t::text}}, nullptr));
  c.push_back(async("mac_power", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_quit_app", Act, NoApp, {{"name", &t::text}}, nullptr));
  c.push_back(async("mac_run_shortcut", Act, NoApp, {{"name", &t::text}, {"input", &t::opt_text}}, nullptr));
  c.push_back(async("mac_send_message", Act, NoApp, {{"to", &t::text}, {"text", &t::text}}, nullptr));
  c.push_back(async("mac_set_volume", Act, NoApp, {{"percent", &t::opt_u8}, {"muted", &t::opt_bool}}, nullptr));
  c.push_back(async("mac_show_all", Act, NoApp, {}, nullptr));

  // Files and Finder.
  c.push_back(async("files_tidy_back", Act, NoApp, {{"folder", &t::text}, {"moved", &t::tidy_moved_list}}, nullptr));
  c.push_back(async("files_tidy_list", Act, NoApp, {{"folder", &t::text}}, nullptr));
  c.push_back(async("files_tidy_move", Act, NoApp, {{"folder", &t::text}, {"moves", &t::tidy_moves}}, nullptr));
  c.push_back(async("files_tidy_snippets", Act, NoApp, {{"folder", &t::text}, {"names", &t::text_list}}, nullptr));
  c.push_back(async("finder_convert_images", Act, NoApp,
                    {{"paths", &t::text_list}, {"format", &t::opt_text}, {"maxSide", &t::opt_u32}}, nullptr));
  c.push_back(async("finder_merge_pdfs", Act, NoApp, {{"paths", &t::text_list}, {"name", &t::text}}, nullptr));
  c.push_back(async("finder_rename", Act, NoApp, {{"renames", &t::finder_renames}}, nullptr));
  c.push_back(async("finder_selection", Act, NoApp, {}, nullptr));
  c.push_back(async("finder_snippet", Act, NoApp, {{"path", &t::text}}, nullptr));
  c.push_back(async("mac_read_file", Off, NoApp, {{"path", &t::text}}, nullptr));
  c.push_back(async("mac_recent_files", Act, NoApp,
                    {{"seconds", &t::u32}, {"screenshots", &t::boolean}, {"downloads", &t::boolean}}, nullptr));
  c.push_back(async("mac_recording_audio", Off, NoApp, {{"path", &t::text}}, nullptr));

  // Audio capture and media.
  c.push_back(sync("list_audio_processes", NoApp, {}, nullptr));
  c.push_back(async("music_beat", Act, NoApp, {{"player", &t::text}}, nullptr));
  c.push_back(async("probe_system_audio", Off, NoApp, {}, nullptr));
  c.push_back(async("start_system_tap", Off, App, {{"sampleRate", &t::u32}}, nullptr));
  c.push_back(async("stop_system_tap", Off, App, {}, nullptr));
  c.push_back(sync("voice_now_playing", App, {{"on", &t::boolean}, {"title", &t::text}, {"line", &t::text}}, nullptr));

  // Coding agents.
  c.push_back(async("agents_answer", Off, App, {{"id", &t::text}, {"answer", &t::text}}, nullptr));
  c.push_back(async("agents_approvals", Off, App, {{"on", &t::boolean}}, nullptr));
  c.push_back(async("agents_connect", Off, App, {{"agent", &t::text}}, nullptr));
  c.push_back(async("agents_disconnect", Off, NoApp, {{"agent", &t::text}}, nullptr));
  c.push_back(async("agents_events", Off, App, {{"offset", &t::opt_u64}}, nullptr));
  c.push_back(async("agents_show", Off, NoApp, {{"tty", &t::text}}, nullptr));
  c.push_back(async("agents_status", Off, NoApp, {}, nullptr));
  c.push_back(async("mac_agents_usage", Act, NoApp, {{"from", &t::i64}, {"to", &t::i64}}, nullptr));
  c.push_back(async("mac_coding_agent_front", Act, NoApp, {{"tty", &t::text}, {"agent", &t::text}}, nullptr));
  c.push_back(async("mac_coding_projects", Act, NoApp, {}, nullptr));
  c.push_back(async("mac_start_coding_task", Act, NoApp, {{"path", &t::text}, {"agent", &t::text}, {"task", &t::text}},
                    nullptr));
  return c;
}

}  // namespace

const std::vector<Command>& commands() {
  static const auto* table = new std::vector<Command>(build());
  return *table;
}

}  // namespace cmd
