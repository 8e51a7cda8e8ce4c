/*
 * Builds the tray menu, routes its clicks and changes its items later on. install_tray shares each
 * item's pointer between the menu and the states it registers, so the tray_set_ functions find a
 * state by its type and change the very item the menu holds. A click comes back to on_menu_event
 * with the item's id, which ends in an event to the main page, a window shown at a route, or the
 * exit.
 */
#include "shell/tray.h"

#include "shell/startup.h"

namespace tray {

using tk::MenuItem;

velk::Result<void> install_tray(tk::App& app) {
  // Starts disabled; tray_set_status enables it when its text calls for a click.
  auto status = MenuItem::plain("status", "Velk is starting…", false);
  auto talk = MenuItem::plain("talk", "Talk to Velk", true);
  auto type = MenuItem::plain("type", "Type to Velk (⌥⇧Space)", true);
  auto look = MenuItem::plain("look", "Ask Velk About Part of the Screen (⌃⌘L)", true);
  auto grab = MenuItem::plain("grab", "Copy Text from Screen (⌃⌘T)", true);
  auto focus = MenuItem::check("focus", "Focus for 25 minutes", true, false);
  auto quiet = MenuItem::check("quiet", "Quiet for an hour", true, false);
  auto pause = MenuItem::check("pause", "Pause Velk for an hour", true, false);
  auto pet = MenuItem::check("pet", "Velk on your desktop", true, false);
  auto open = MenuItem::plain("open", "Open Velk", true);
  auto settings = MenuItem::plain("settings", "Settings…", true);
  auto shortcuts = MenuItem::plain("shortcuts", "Keyboard Shortcuts", true);
  auto feedback = MenuItem::plain("feedback", "Send Feedback…", true);
  auto quit = MenuItem::plain("quit", "Quit Velk", true);
  auto update = MenuItem::plain("update", "Update ready, restart", true);

  // The keys are what tray_set_labels matches. The status item is left out, as its text comes from
  // tray_set_status; the update item is in, so it can be relabelled even while it is out of the
  // menu.
  app.manage(std::make_shared<TrayItems>(TrayItems{
      {{"talk", talk},
       {"type", type},
       {"grab", grab},
       {"look", look},
       {"open", open},
       {"settings", settings},
       {"shortcuts", shortcuts},
       {"feedback", feedback},
       {"quit", quit},
       {"update", update}},
      {{"pet", pet}, {"quiet", quiet}, {"pause", pause}, {"focus", focus}}}));
  // These structs have the same shape but are separate types, because app.state tells them apart
  // by type alone.
  app.manage(std::make_shared<TrayStatus>(TrayStatus{status}));
  app.manage(std::make_shared<TrayPet>(TrayPet{pet}));
  app.manage(std::make_shared<TrayQuiet>(TrayQuiet{quiet}));
  app.manage(std::make_shared<TrayPause>(TrayPause{pause}));
  app.manage(std::make_shared<TrayFocus>(TrayFocus{focus}));

  auto sep = [] { return MenuItem::separator(); };
  auto menu = std::make_shared<tk::Menu>(tk::Menu::Items{status, sep(), talk, type, look, grab, sep(), focus, quiet, pause,
                                                         pet, sep(), open, settings, shortcuts, feedback, sep(), quit});
  // Filled in after it is made: its mutex can be neither copied nor moved, so the struct cannot be
  // passed in whole like the others.
  auto update_state = std::make_shared<TrayUpdate>();
  update_state->menu = menu;
  update_state->item = update;
  app.manage(update_state);

  tk::TrayConfig config;
  config.id = "main";
  config.icon_png = std::string(icon_png());
  config.icon_as_template = true;
  config.tooltip = "Velk";
  config.menu = menu;
  config.menu_on_left_click = true;
  config.on_menu_event = on_menu_event;
  return app.set_tray(std::move(config));
}

namespace {

void show_at(tk::App& app, const char* route) {
  shell::show_main_window(app);
  (void)app.emit_to("main", "velkos://navigate", route);
}

}  // namespace

void on_menu_event(tk::App& app, const std::string& id) {
  // These ids go to the page unchanged. No check mark is set here, even for focus, quiet, pause
  // and pet.
  static const char* const kActions[] = {"talk", "type", "look", "grab", "focus", "quiet", "pause", "pet", "feedback"};
  for (const char* action : kActions) {
    if (id == action) {
      (void)app.emit_to("main", "velkos://tray", id);
      return;
    }
  }
  if (id == "open") {
    show_at(app, "/");
  } else if (id == "settings") {
    show_at(app, "/settings");
  } else if (id == "shortcuts") {
    show_at(app, "/shortcuts");
  } else if (id == "status") {
    show_at(app, "/onboarding");
  } else if (id == "update") {
    (void)app.emit_to("main", "velkos://update", "restart");
  } else if (id == "quit") {
    app.exit(0);
  }
}

void tray_set_labels(tk::App& app, const std::map<std::string, std::string>& labels) {
  auto items = app.state<TrayItems>();
  if (!items) return;
  // An item whose id is not in `labels` keeps its text, and a label with an unknown id is ignored.
  for (const ItemList* list : {&items->plain, &items->checks}) {
    for (const auto& [id, item] : *list) {
      if (auto it = labels.find(id); it != labels.end()) (void)item->set_text(it->second);
    }
  }
}

void tray_set_status(tk::App& app, const std::string& text, bool actionable) {
  auto status = app.state<TrayStatus>();
  if (!status) return;
  (void)status->item->set_text(text);
  (void)status->item->set_enabled(actionable);
}

void tray_set_update(tk::App& app, bool shown) {
  auto state = app.state<TrayUpdate>();
  if (!state) return;
  // Held over the comparison, the menu change and the flag, so that two calls cannot both insert
  // the item.
  std::lock_guard lock(state->mu);
  if (shown == state->shown) return;
  const auto changed = shown ? state->menu->insert(state->item, 1) : state->menu->remove(*state->item);
  // A failed change leaves the flag as it was, so the next call with the same value tries again
  // instead of returning early.
  if (changed.ok()) state->shown = shown;
}

namespace {
template <class State>
void set_mark(tk::App& app, bool on) {
  if (auto state = app.state<State>()) (void)state->item->set_checked(on);
}
}  // namespace

void tray_set_quiet(tk::App& app, bool on) { set_mark<TrayQuiet>(app, on); }
void tray_set_paused(tk::App& app, bool on) { set_mark<TrayPause>(app, on); }
void tray_set_focus(tk::App& app, bool on) { set_mark<TrayFocus>(app, on); }

}  // namespace tray
