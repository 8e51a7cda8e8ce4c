#pragma once
// The application configuration, fixed when the program is built.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/page_table.h"
#include "util/semver.h"

namespace manifest {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' customprotocol: asset:; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
    "script-src 'self' https: blob:; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: blob: https:; "
    "font-src 'self' data:; connect-src ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:* "
    "http://localhost:* ws://localhost:* https: wss:; frame-src https:; media-src 'self' data: blob:; "
    "worker-src 'self' blob:";

// The window "main" and every property the configuration sets on it.
struct WindowSpec {
  std::string label;
  std::string page;  // from the application's own asset scheme
  std::string title;
  double width = 0, height = 0;
  bool create = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focused = true, focusable = true;
  bool visible = true;
  bool decorations = true, transparent = false, shadow = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  bool drag_drop = true;
  bool background_throttling = true;
  bool javascript = true, link_previews = true, incognito = false, zoom_hotkeys = false;
};

struct Security {
  std::string csp;
  bool dangerous_disable_asset_csp_modification = false;  // the toolkit may extend the policy
  bool asset_protocol = false;
  bool freeze_prototype = false;
};

struct Updater {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a two-line minisign public key
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  Security security;
  bool macos_private_api = true;
  bool global_page_object = false;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  tk::Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  Updater updater;
};

struct PackageInfo {
  std::string name;
  velk::SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Icon {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

struct Context {
  Configuration config;
  PackageInfo package;
  Icon default_window_icon;
  const tk::PageTable* pages = nullptr;
  std::shared_ptr<const tk::AccessRules> rules;
};

// Builds the context from the compiled-in pages and the names of the
// application's commands. Every value is fixed; a parse that fails throws,
// which start-up treats as fatal.
Context build_context(const tk::PageTable& pages, const std::vector<std::string>& app_commands);

// What the toolkit is built from.
tk::AppContext toolkit_context(const Context& context);

// The build settings, with their defaults.
std::string_view bundle_identifier();
std::string_view update_endpoint();
std::string_view updater_public_key();

}  // namespace manifest
