/*
 * Puts together the program's fixed settings and translates them for the toolkit. build_context
 * fills the configuration, package data, icon and access rules, and throws when a fixed value is
 * malformed, so a bad build stops before a window exists. toolkit_context then copies the part the
 * toolkit needs out of the finished Context.
 */
#include "manifest/config.h"

#include <cmath>
#include <stdexcept>

#include "manifest/access.h"
#include "manifest/build_settings.h"

namespace manifest {

std::string_view bundle_identifier() { return VELK_BUNDLE_IDENTIFIER; }
std::string_view update_endpoint() { return VELK_UPDATE_ENDPOINT; }
std::string_view updater_public_key() { return VELK_UPDATER_PUBKEY; }

namespace {

WindowSpec main_window() {
  WindowSpec w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Velk";
  w.width = 1100;
  w.height = 720;
  // The window is created hidden, so it has to be shown explicitly later.
  w.visible = false;
  w.background_throttling = false;
  return w;
}

// The window icon: the assistant's face, white on violet, drawn once.
Icon default_icon() {
  Icon icon;
  icon.width = icon.height = 512;
  icon.rgba.resize(512 * 512 * 4);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // An ellipse around the centre, 440 pixels wide and 360 high. The added 0.5 measures from
      // the middle of each pixel, which keeps both halves symmetric.
      const double dx = (x + 0.5 - 256) / 220, dy = (y + 0.5 - 256) / 180;
      const bool face = dx * dx + dy * dy <= 1;
      // fabs folds the right half onto the left, so one circle test draws both eyes, centred at x
      // 176 and 336, y 246, with radius 30.
      const double ex = std::fabs(x + 0.5 - 256) - 80, ey = y + 0.5 - 246;
      const bool eye = ex * ex + ey * ey <= 30 * 30;
      unsigned char* p = &icon.rgba[(static_cast<size_t>(y) * 512 + x) * 4];
      if (!face) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (eye) {
        p[0] = p[1] = p[2] = p[3] = 255;
      } else {
        // Integer shading from top to bottom: red is 131 in the face's first row, y 76, and 187 in
        // its last, y 435.
        p[0] = static_cast<unsigned char>(120 + 80 * y / 512);
        p[1] = static_cast<unsigned char>(90 + 40 * y / 512);
        p[2] = 255;
        p[3] = 255;
      }
    }
  }
  return icon;
}

// Unwraps a Result or throws with `what` in front of the error, for values whose failure leaves
// nothing to continue with.
template <class T>
T must(velk::Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(r).value();
}

}  // namespace

// Only the address of `pages` is kept, so the table must outlive the returned Context.
Context build_context(const tk::PageTable& pages, const std::vector<std::string>& app_commands) {
  Context ctx;
  Configuration& c = ctx.config;
  c.product_name = "Velk";
  c.version = "0.0.0";
  c.identifier = std::string(bundle_identifier());
  c.windows.push_back(main_window());
  c.security.csp = std::string(kContentSecurityPolicy);
  c.dev_url = "http://localhost:5174/";
  if (c.dev_url.rfind("http://", 0) != 0) throw std::runtime_error("invalid development address");
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/icon.icns"};
  c.updater.endpoints = {std::string(update_endpoint())};
  c.updater.pubkey = std::string(updater_public_key());
  // rfind with position 0 matches only at the start, so this is a prefix test. An endpoint without
  // HTTPS stops the start.
  if (c.updater.endpoints.front().rfind("https://", 0) != 0) throw std::runtime_error("the update feed must be an HTTPS address");
  c.plugins = tk::Json::object();
  c.plugins["updater"] = tk::Json::object();
  // The plugin section repeats the values of c.updater and is therefore filled after them.
  c.plugins["updater"]["endpoints"] = c.updater.endpoints;
  c.plugins["updater"]["pubkey"] = c.updater.pubkey;

  ctx.package.name = "Velk";
  ctx.package.version = must(velk::SemVer::parse("0.0.0"), "package version");
  ctx.package.crate_name = "velk-desktop";
  ctx.default_window_icon = default_icon();
  ctx.rules = access_rules(app_commands);
  ctx.pages = &pages;
  return ctx;
}

tk::AppContext toolkit_context(const Context& context) {
  tk::AppContext app;
  app.identifier = context.config.identifier;
  app.name = context.config.product_name;
  app.version = context.config.version;
  // The rules are shared with the Context, not copied.
  app.rules = context.rules;
  for (const auto& w : context.config.windows) {
    // A window marked not to be created stays in the configuration but is not handed to the
    // toolkit.
    if (!w.create) continue;
    tk::WindowConfig wc;
    wc.label = w.label;
    wc.title = w.title;
    // "index.html" becomes the asset origin followed by "/index.html"; the development address
    // plays no part here.
    wc.url = std::string(tk::kAssetOrigin) + "/" + w.page;
    wc.width = w.width;
    wc.height = w.height;
    wc.visible = w.visible;
    wc.focused = w.focused;
    wc.decorations = w.decorations;
    wc.resizable = w.resizable;
    wc.background_throttling = w.background_throttling;
    app.windows.push_back(std::move(wc));
  }
  return app;
}

}  // namespace manifest
