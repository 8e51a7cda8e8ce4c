#include "screen/commands.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace screen {

std::vector<tk::cmd::Row> command_rows() {
  using namespace tk::cmd;
  using tk::Json;
  return {
      unbuilt("copy_text", main_thread, param<std::string>("text")),
      unbuilt("fn_key_usage", off_main),
      unbuilt("insert_text", main_thread, param<std::string>("text")),
      unbuilt("mac_banners", off_main),
      unbuilt("mac_banners_probe", off_main),
      unbuilt("mac_clipboard", main_thread),
      unbuilt("mac_context", off_main, param<bool>("pointer")),
      unbuilt("mac_copy_selection", off_main),
      unbuilt("mac_front_app", off_main),
      unbuilt("mac_front_link", off_main),
      unbuilt("mac_grab_picture", off_main),
      unbuilt("mac_grab_text", off_main),
      unbuilt("mac_menu_items", actions_off_main),
      unbuilt("mac_message_read", actions_off_main),
      unbuilt("mac_message_waiting", actions_off_main),
      unbuilt("mac_move_window", off_main, param<std::optional<std::string>>("name"), param<tk::Json>("frame", types::rect)),
      unbuilt("mac_press_menu", actions_off_main, param<std::string>("bundle"), param<std::vector<std::string>>("path")),
      unbuilt("mac_read_watched", off_main),
      unbuilt("mac_read_window", off_main),
      unbuilt("mac_read_window_aloud", off_main),
      unbuilt("mac_remove_watched", off_main, usize("start"), usize("length"), param<std::string>("expected")),
      unbuilt("mac_selection", off_main),
      unbuilt("mac_ui_act", actions_off_main, param<uint64_t>("generation"), param<tk::Json>("step", types::ui_step)),
      unbuilt("mac_ui_outline", actions_off_main, param<std::optional<std::string>>("app")),
      unbuilt("mac_watch_clipboard", main_thread, param<bool>("on")),
      unbuilt("mac_watch_field", off_main),
      unbuilt("mac_window_layout", off_main),
      unbuilt("mac_window_place", off_main, param<std::optional<std::string>>("name")),
      unbuilt("press_return", main_thread),
      unbuilt("request_accessibility", main_thread),
  };
}

}  // namespace screen
