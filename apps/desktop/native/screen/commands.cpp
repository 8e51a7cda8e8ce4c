/*
 * Builds the table that ties command names to the functions of the screen modules, with the thread
 * each one runs on and the parameters it takes. subsystem() returns that table together with the
 * states the commands depend on. The functions named in the rows do the work; nothing is computed
 * here.
 */
#include "screen/commands.h"

#include "screen/arrange.h"
#include "screen/banners.h"
#include "screen/bodies.h"
#include "screen/context.h"
#include "screen/dialog.h"
#include "screen/grab.h"
#include "screen/insertion.h"
#include "screen/menus.h"
#include "screen/outline.h"
#include "screen/records.h"
#include "screen/selection.h"
#include "screen/steps.h"
#include "screen/watched_field.h"
#include "screen/window_text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace screen {

namespace {

// Each row gives the command's name, where it runs, the function, and then one descriptor per
// argument in the function's own order. A leading tk::App& gets no descriptor:
// mac_remove_watched(app, start, length, expected) lists three.
std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  using tk::Json;
  // Rows are kept in alphabetical order by command name. The menu, message and outline commands
  // use actions_off_main, while the clipboard and insertion ones run on the main thread.
  return {
      row("copy_text", main_thread, insertion::copy, param<std::string>("text")),
      row("fn_key_usage", off_main, context::fn_usage),
      row("insert_text", main_thread, screen::insert_text, param<std::string>("text")),
      row("mac_banners", off_main, banners::mac_banners),
      row("mac_banners_probe", off_main, banners::mac_banners_probe),
      row("mac_clipboard", main_thread, insertion::read_clipboard),
      row("mac_context", off_main, context::read, param<bool>("pointer")),
      row("mac_copy_selection", off_main, selection::mac_copy_selection),
      row("mac_front_app", off_main, context::front_app),
      row("mac_front_link", off_main, window::mac_front_link),
      row("mac_grab_picture", off_main, ocr::grab_picture),
      row("mac_grab_text", off_main, ocr::grab),
      row("mac_menu_items", actions_off_main, menus::mac_menu_items),
      row("mac_message_read", actions_off_main, dialog::mac_message_read),
      row("mac_message_waiting", actions_off_main, dialog::mac_message_waiting),
      row("mac_move_window", off_main, arrange::mac_move_window, param<std::optional<std::string>>("name"),
          param<arrange::Rect>("frame")),
      row("mac_press_menu", actions_off_main, menus::mac_press_menu, param<std::string>("bundle"),
          param<std::vector<std::string>>("path")),
      row("mac_read_watched", off_main, screen::mac_read_watched),
      row("mac_read_window", off_main, window::mac_read_window),
      row("mac_read_window_aloud", off_main, window::mac_read_window_aloud),
      row("mac_remove_watched", off_main, screen::mac_remove_watched, usize("start"), usize("length"),
          param<std::string>("expected")),
      row("mac_selection", off_main, selection::read),
      row("mac_ui_act", actions_off_main, ui::mac_ui_act, param<uint64_t>("generation"), param<ui::Step>("step")),
      row("mac_ui_outline", actions_off_main, ui::mac_ui_outline, param<std::optional<std::string>>("app")),
      row("mac_watch_clipboard", main_thread, screen::mac_watch_clipboard, param<bool>("on")),
      row("mac_watch_field", off_main, screen::mac_watch_field),
      row("mac_window_layout", off_main, arrange::mac_window_layout),
      row("mac_window_place", off_main, arrange::mac_window_place, param<std::optional<std::string>>("name")),
      row("press_return", main_thread, insertion::press_return),
      row("request_accessibility", main_thread, insertion::request_trust),
  };
}

}  // namespace

// The watched-field bodies look up field::WatchedField by its type through app.state(), so the
// type listed here must stay the one they ask for.
hub::Subsystem subsystem() {
  return {rows(), {hub::states<field::WatchedField, ui::Memory>(hub::Slot::WatchedFieldState)}};
}

}  // namespace screen
