/*
 * Builds the table that says which names a page may call and which paths and addresses those calls
 * may reach. The facilities list is flattened into full names, narrowed to the operations the
 * toolkit reports, and granted by access_rules together with the application's own commands.
 * Scopes are added after the grants, because the extra open_url grants extend an entry that must
 * already exist. Both name lists are built on first use and kept until exit, so references to them
 * stay valid.
 */
#include "manifest/access.h"

#include <set>
#include <stdexcept>

#include "toolkit/ops/ops.h"

namespace manifest {
namespace {

struct Facility {
  const char* name;
  std::vector<const char*> operations;
};

// An operation that is not listed here is not granted, even if the toolkit has it. Each may appear
// once only, since access_rules throws on a repeated name.
const std::vector<Facility>& facilities() {
  static const auto* list = new std::vector<Facility>{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "toolkit_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "read_text_file", "rename", "write_text_file"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_position",
        "start_dragging",
        "theme",
        "title"}},
  };
  return *list;
}

constexpr const char* kOpenUrl = "plugin:opener|open_url";

tk::Json entry(const char* key, const char* value) {
  tk::Json e = tk::Json::object();
  e[key] = value;
  return e;
}

}  // namespace

// Facility "opener" with operation "open_url" becomes "plugin:opener|open_url", the form the
// toolkit's own names are compared with.
const std::vector<std::string>& permitted_operations() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& f : facilities())
      for (const char* op : f.operations) out->push_back(std::string("plugin:") + f.name + "|" + op);
    return out;
  }();
  return *names;
}

// The order of permitted_operations() is kept. A listed name that the toolkit lacks is dropped
// without an error, so a misspelt entry shows up only as a missing grant.
const std::vector<std::string>& granted_operations() {
  static const auto* names = [] {
    const auto declared = tk::operation_names();
    const std::set<std::string> exists(declared.begin(), declared.end());
    auto* out = new std::vector<std::string>;
    for (const auto& name : permitted_operations())
      if (exists.contains(name)) out->push_back(name);
    return out;
  }();
  return *names;
}

std::shared_ptr<const tk::AccessRules> access_rules(const std::vector<std::string>& app_commands) {
  auto rules = std::make_shared<tk::AccessRules>();
  // Every name starts with these two grants, one for each origin, with no command scope attached.
  const std::vector<tk::Grant> both{{tk::Grant::Origin::Local, "*", std::nullopt},
                                    {tk::Grant::Origin::Remote, "*", std::nullopt}};
  auto allow = [&](const std::string& name) {
    // emplace leaves an existing entry alone and reports it, so a command listed twice, or one
    // named like a granted operation, stops the build of the rules instead of being merged.
    if (!rules->allowed.emplace(name, both).second) throw std::logic_error("a name is granted twice: " + name);
  };
  for (const auto& name : app_commands) allow(name);
  for (const auto& name : granted_operations()) allow(name);
  // at() throws if open_url was not granted, so it has to stay in facilities() and exist in the
  // toolkit.
  auto& open_url = rules->allowed.at(kOpenUrl);
  // These come on top of the two plain grants, giving open_url four in all. The 1 is the key into
  // command_scopes below, and the two must be changed together.
  open_url.push_back({tk::Grant::Origin::Local, "*", 1});
  open_url.push_back({tk::Grant::Origin::Remote, "*", 1});

  rules->remote = "http://localhost:24752/*";
  tk::Json settings_panes = tk::Json::object();
  settings_panes["comment"] =
      "The Privacy & Security panes the permission rows link to. Without this scope the deep links open nothing and "
      "the rows look broken.";
  settings_panes["url"] = "x-apple.systempreferences:*";
  // Only the open_url grants above carry scope 1, so no other command is tied to the settings
  // address.
  rules->command_scopes[1] = {settings_panes};
  // The coding agents run the hook script in $APPDATA/bin: a page may read
  // it, never replace it.
  tk::Json hook_folder = entry("path", "$APPDATA/bin");
  hook_folder["writable"] = false;
  // "$APPDATA/bin" names the folder itself and this pattern what lies below it, so both need the
  // flag.
  tk::Json hook_files = entry("path", "$APPDATA/bin/**");
  hook_files["writable"] = false;
  rules->facility_scopes["fs"] = {entry("path", "$APPDATA"), entry("path", "$APPDATA/**"), hook_folder, hook_files};
  // These address patterns belong to the opener facility as a whole; the settings address is kept
  // out of them and reached through command scope 1.
  rules->facility_scopes["opener"] = {entry("url", "mailto:*"), entry("url", "tel:*"), entry("url", "http://*"),
                                      entry("url", "https://*")};
  return rules;
}

}  // namespace manifest
