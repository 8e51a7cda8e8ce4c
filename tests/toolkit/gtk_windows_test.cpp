// The GTK backend's asset scheme, windows, panels, tray and loop, under a
// display.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gtk_fixture.h"
#include "platform/screens.h"
#include "shell/notch.h"
#include "shell/panel.h"
#include "shell/startup.h"
#include "shell/tray.h"

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <X11/Xlib.h>

namespace {

using gtk_support::invoke;
using gtk_support::kPlainPage;
using gtk_support::pump_until;
using gtk_support::run_js;
using tk::Json;

using GtkAssets = gtk_support::GtkFixture;
using GtkWindows = gtk_support::GtkFixture;
using GtkPanels = gtk_support::GtkFixture;
using GtkTray = gtk_support::GtkFixture;
using GtkLoop = gtk_support::GtkFixture;
using GtkScreens = gtk_support::GtkFixture;

// Looks for the name right after a line break, so the status line never matches and the case must
// be the one sent. In "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n", the key is found at 15 and is
// 18 long, so the value runs from 33 up to the next line break: "12". A missing header gives "",
// and a value with no line break after it runs to the end of the response.
std::string header(const std::string& response, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = response.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return response.substr(from, response.find("\r\n", from) - from);
}

// A path of one script of the program's pages.
std::string some_script() {
  // Looked up rather than written down, so that the test does not depend on the name of a script.
  // The first match is enough; with no match the result is empty and the caller stops there.
  const auto& table = manifest::page_table();
  for (size_t i = 0; i < table.count; ++i)
    if (table.entries[i].path.ends_with(".js")) return std::string(table.entries[i].path);
  return "";
}

// Fetches each path twice, from a page over the scheme and as a raw request to the local server,
// and takes the server's headers as what the scheme must send too.
TEST_F(GtkAssets, AnswersWithTheHeadersOfTheLocalPageServer) {
  // The pages' own policy allows no fetch of their origin: this page has none.
  page("/probe.html", kPlainPage);
  WebKitWebView* view = open("velk://localhost/probe.html");
  const std::string script = some_script();
  ASSERT_FALSE(script.empty());
  // The list mixes literals with c_str() because all its elements must deduce to one type; a
  // std::string among the literals would not compile.
  for (const std::string path :
       {"/", "/index.html?x=1", "/notch.html", "/entry", "/settings", script.c_str(), "/assets/not-there.js"}) {
    SCOPED_TRACE(path);
    auto r = run_js(view,
                    "const r = await fetch(path);"
                    "const h = (n) => r.headers.get(n);"
                    "return {status: r.status, type: h('content-type'), policy: h('content-security-policy'),"
                    "  cache: h('cache-control'), length: (await r.arrayBuffer()).byteLength};",
                    Json{{"path", path}});
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string http = testing_support::raw_http(port_, "GET " + path + " HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(http.empty());
    const Json& got = r.value();
    // Expected of every path in the list, also the last one and the ones without an extension;
    // what is served for them is compared through the type, policy and length below.
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], header(http, "Content-Type"));
    EXPECT_EQ(got["cache"], "no-cache");
    const std::string policy = header(http, "Content-Security-Policy");
    // An absent header reads as "" from the raw response but as null from the page's fetch, so the
    // two need separate checks.
    if (policy.empty()) {
      EXPECT_TRUE(got["policy"].is_null());
    } else {
      EXPECT_EQ(got["policy"], policy);
    }
    // Sets the bytes the page really received against the length the server declares. Without that
    // header stoul throws, which also fails the test.
    EXPECT_EQ(got["length"], std::stoul(header(http, "Content-Length")));
  }
  // No other host is served.
  auto other = run_js(view, "return await fetch('velk://elsewhere/index.html').then(() => 'served', () => 'refused');");
  // The script turns a rejected fetch into a value, so run_js succeeds either way and the text
  // alone tells which it was.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value(), "refused");
}

// Two pages start with the title "before" and differ in how their script arrives: inline, which
// the policy must stop, or as a module from the page's own origin, which it must let run. The
// title left at the end shows whether the script ran.
TEST_F(GtkAssets, ThePolicyHoldsForPagesOfTheScheme) {
  const std::string policy(manifest::kContentSecurityPolicy);
  page("/inline.html", "<!doctype html><title>before</title><script>document.title = 'inline ran';</script>", policy);
  page("/module.html", "<!doctype html><title>before</title><script type=module crossorigin src=/assets/m.js></script>",
       policy);
  // Browsers run a module script only when it comes with a JavaScript type, so the type is given
  // here.
  page("/assets/m.js", "document.title = 'module ran';", std::nullopt, "text/javascript");
  struct Case {
    std::string page;
    std::string title;
  } cases[] = {{"/inline.html", "before"}, {"/module.html", "module ran"}};
  // Scripts run some time after the page has loaded: wait for what should
  // come, and give what should not come the time it would need.
  auto settles_on = [&](WebKitWebView* view, const std::string& script, const tk::Json& expected) {
    // Kept outside the polling so that, when the time runs out, the caller compares and prints the
    // last value seen instead of a bare false.
    tk::Json last;
    gtk_support::pump_until(
        [&] {
          auto r = run_js(view, script);
          // A script that fails counts as null and is tried again, unless null is what is
          // expected.
          last = r.ok() ? r.value() : tk::Json();
          return last == expected;
        },
        testing_support::kEventBound);
    return last;
  };
  for (const auto& c : cases) {
    WebKitWebView* view = open("velk://localhost" + c.page, c.page);
    SCOPED_TRACE(c.page);
    // The inline page is expected to keep the title it starts with, so the first poll would
    // already agree. This wait gives a script that wrongly runs the time to change the title
    // first.
    gtk_support::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(settles_on(view, "return document.title;", c.title), c.title) << c.page;
  }
  // The program's main page draws itself from its module script, under the
  // policy with the hashes of its scripts.
  WebKitWebView* main = open("velk://localhost/index.html", "main");
  // The script yields null until the heading exists, so early polls do not fail on a missing
  // element.
  EXPECT_EQ(
      settles_on(main, "return document.querySelector('h1') && document.querySelector('h1').textContent;", "VelkOS"),
      "VelkOS");
}

// Runs the whole check inside setup, while run() is under way, and closes both windows the way a
// person would. "main" must end up hidden and "notch" must stay visible, and both must still exist
// afterwards.
TEST_F(GtkWindows, AClosedWindowStaysAndMainOnlyHides) {
  tk::Handlers handlers;
  handlers.window_event = shell::on_window_event;
  std::vector<std::pair<std::string, tk::WindowEvent::Kind>> events;
  // Records each event and then passes it on, so that the shell's own handling still decides what
  // a close does.
  handlers.window_event = [&](tk::App& app, const std::string& label, const tk::WindowEvent& e) {
    events.emplace_back(label, e.kind);
    shell::on_window_event(app, label, e);
  };
  handlers.setup = [&](tk::App& app) -> velk::Result<void> {
    open("velk://localhost/index.html", "main");
    open("velk://localhost/notch.html", "notch");
    for (const char* label : {"main", "notch"}) {
      GtkWindow* w = backend_->native_window(label);
      // GTK ignores a close request for a window that is not realized yet, so each window must be
      // on the screen first.
      EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); })) << label;
      gtk_window_close(w);
    }
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(backend_->native_window("main"))); }));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(backend_->native_window("notch"))));
    // The app's own record has to follow the widget, since other code asks the record and not GTK.
    EXPECT_FALSE(app.window("main")->visible);
    // The windows and their pages are still there.
    EXPECT_EQ(webkit_web_view_get_uri(backend_->web_view("main")), std::string("velk://localhost/index.html"));
    shell::show_main_window(app);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(backend_->native_window("main"))); }));
    app.exit(0);
    return {};
  };
  EXPECT_EQ(app_->run(std::move(handlers)), 0);
  const auto closes = std::count_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.second == tk::WindowEvent::Kind::CloseRequested; });
  // One request for each of the two windows; the other kinds of event recorded on the way are not
  // counted.
  EXPECT_EQ(closes, 2);
}

// Follows one window from hidden to shown, placed and hidden again, and reads each result from GTK
// as well as, for the position, from the app's record.
TEST_F(GtkWindows, ShowHideAndPlaceReachTheScreenAndTheRecord) {
  tk::WindowConfig w = testing_support::window("main", false);
  w.width = 640;
  w.height = 400;
  ASSERT_TRUE(app_->create_window(w).ok());
  GtkWidget* widget = GTK_WIDGET(backend_->native_window("main"));
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  ASSERT_TRUE(app_->show("main").ok());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget); }));
  // Shown without asking for the keyboard; Focus asks.
  EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(widget)));
  ASSERT_TRUE(app_->set_position("main", 120, 80).ok());
  // The window manager moves the window in its own time, so the record is polled until the new
  // position has come back.
  ASSERT_TRUE(pump_until([&] {
    const auto r = app_->window("main");
    return r->x == 120 && r->y == 80;
  })) << app_->window("main")->x
      << "," << app_->window("main")->y;
  int x = 0, y = 0;
  // The root origin is the corner of the window manager's frame, while the width and height below
  // are those of the content inside it. So the position includes the decorations and the size does
  // not.
  gdk_window_get_root_origin(gtk_widget_get_window(widget), &x, &y);
  EXPECT_EQ(x, 120);
  EXPECT_EQ(y, 80);
  EXPECT_EQ(gdk_window_get_width(gtk_widget_get_window(widget)), 640);
  EXPECT_EQ(gdk_window_get_height(gtk_widget_get_window(widget)), 400);
  ASSERT_TRUE(app_->hide("main").ok());
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  // Bad input must come back as an error: a position that is not a number, and an address that
  // does not parse.
  EXPECT_FALSE(app_->set_position("main", NAN, 0).ok());
  EXPECT_FALSE(app_->navigate("main", "not a url").ok());
}

TEST_F(GtkPanels, PanelsFloatAboveSkipTheTaskBarAndLetThePointerThrough) {
  ASSERT_TRUE(
      panel::build(*app_, panel::window("notch", "notch.html", "Velk", 680, 460, true), 27, panel::kFloatingPanel)
          .ok());
  ASSERT_TRUE(
      panel::build(*app_, panel::window("pet", "pet.html", "Velk", 128, 128, true), 3, panel::kFloatingPanel).ok());
  ASSERT_TRUE(
      panel::build(*app_, panel::window("entry", "entry.html", "Type to Velk", 620, 124, false), 27, panel::kKeyPanel)
          .ok());
  // Neither the number nor the kind given to build settles the hint alone: "notch" and "entry"
  // share 27 but differ in hint, and "notch" and "pet" share kFloatingPanel but differ too. Only
  // the key panel may take the keyboard.
  struct Case {
    const char* label;
    GdkWindowTypeHint hint;
    bool takes_keyboard;
  } cases[] = {{"notch", GDK_WINDOW_TYPE_HINT_DOCK, false},
               {"pet", GDK_WINDOW_TYPE_HINT_UTILITY, false},
               {"entry", GDK_WINDOW_TYPE_HINT_UTILITY, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GtkWindow* w = backend_->native_window(c.label);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
    EXPECT_FALSE(gtk_window_get_decorated(w));
    EXPECT_FALSE(gtk_window_get_resizable(w));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
    EXPECT_TRUE(gtk_window_get_skip_pager_hint(w));
    EXPECT_EQ(gtk_window_get_type_hint(w), c.hint);
    EXPECT_EQ(gtk_window_get_accept_focus(w), c.takes_keyboard);
    ASSERT_TRUE(app_->order_front(c.label).ok());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    // The list is compared whole and in this order, so a state too many fails as surely as a
    // missing one.
    EXPECT_EQ(gtk_support::wm_state(w),
              (std::vector<std::string>{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR",
                                        "_NET_WM_STATE_STICKY"}));
    EXPECT_TRUE(app_->set_in_captures(c.label, true).ok());
  }

  // Placed and sized, also a window the person may not resize.
  ASSERT_TRUE(app_->set_frame("entry", tk::Frame{410, 36, 620, 452}).ok());
  ASSERT_TRUE(app_->set_frame("pet", tk::Frame{1356, 826, 128, 128}).ok());
  struct Placed {
    const char* label;
    int x, y, width, height;
  } placed[] = {{"entry", 410, 36, 620, 452}, {"pet", 1356, 826, 128, 128}};
  for (const auto& p : placed) {
    // These panels have no decorations, so the origin of the content is also the corner of the
    // window, and it can be compared with the frame that was set.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(backend_->native_window(p.label)));
    EXPECT_TRUE(pump_until([&] {
      int x = 0, y = 0;
      gdk_window_get_origin(g, &x, &y);
      return x == p.x && y == p.y && gdk_window_get_width(g) == p.width && gdk_window_get_height(g) == p.height;
    })) << p.label
        << ::testing::PrintToString([&] {
             // Read again only when the check has failed, so the message shows where the window
             // ended up.
             int x = 0, y = 0;
             gdk_window_get_origin(g, &x, &y);
             return std::vector<int>{x, y, gdk_window_get_width(g), gdk_window_get_height(g)};
           }());
  }

  // The pointer passes through everywhere, or nowhere.
  GtkWindow* notch = backend_->native_window("notch");
  using Boxes = std::vector<gtk_support::Box>;
  ASSERT_TRUE(app_->set_ignores_pointer("notch", true).ok());
  // An input shape without any box leaves no point of the window that takes the pointer, so clicks
  // go to whatever lies below.
  EXPECT_EQ(gtk_support::input_shape(notch), Boxes{});
  ASSERT_TRUE(app_->set_ignores_pointer("notch", false).ok());
  // A single box as large as the panel was built: the whole window takes the pointer again.
  EXPECT_EQ(gtk_support::input_shape(notch), (Boxes{{0, 0, 680, 460}}));
}

// Writes the menu as one text per row so that a test can compare it whole. A separator is "---", a
// disabled row ends in " (off)" and a checked one in " (on)"; a row that is both has them in that
// order.
std::vector<std::string> rows(GtkMenu* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    // A separator is a menu item to GTK as well, so it has to be told apart before a label is
    // asked for.
    std::string row = GTK_IS_SEPARATOR_MENU_ITEM(w) ? "---" : gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (!gtk_widget_get_sensitive(w)) row += " (off)";
    if (GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))) row += " (on)";
    out.push_back(row);
  }
  // The list is the caller's to free, but the widgets in it still belong to the menu.
  g_list_free(children);
  return out;
}

// Takes the bare label, without the marks that rows() adds. Returns null when no row has it, and
// the last one when several do. The item belongs to the menu and must not be freed or kept beyond
// it.
GtkMenuItem* row_with(GtkMenu* menu, const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
    if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(c->data))) found = GTK_MENU_ITEM(c->data);
  }
  g_list_free(children);
  return found;
}

TEST_F(GtkTray, TheMenuFollowsTheModelAndClicksReachTheApp) {
  WebKitWebView* main = open("velk://localhost/index.html", "main");
  // The page listens before the first click, because an event sent earlier would not be in its
  // list.
  ASSERT_TRUE(run_js(main,
                     "window.__heard = []; __velkBridge.listen('velkos://tray', (e) => __heard.push(e.payload));"
                     "return true;")
                  .ok());
  ASSERT_TRUE(tray::install_tray(*app_).ok());
  GtkMenu* menu = backend_->tray_menu();
  ASSERT_NE(menu, nullptr);
  const std::vector<std::string> start = {"Velk is starting… (off)",
                                          "---",
                                          "Talk to Velk",
                                          "Type to Velk (⌥⇧Space)",
                                          "Ask Velk About Part of the Screen (⌃⌘L)",
                                          "Copy Text from Screen (⌃⌘T)",
                                          "---",
                                          "Focus for 25 minutes",
                                          "Quiet for an hour",
                                          "Pause Velk for an hour",
                                          "Velk on your desktop",
                                          "---",
                                          "Open Velk",
                                          "Settings…",
                                          "Keyboard Shortcuts",
                                          "Send Feedback…",
                                          "---",
                                          "Quit Velk"};
  EXPECT_EQ(rows(menu), start);

  // Changes from the commands, also from another thread.
  std::thread([&] { tray::tray_set_labels(*app_, {{"talk", "Parler à Velk"}, {"update", "Redémarrer"}}); }).join();
  tray::tray_set_update(*app_, true);
  tray::tray_set_quiet(*app_, true);
  tray::tray_set_status(*app_, "Velk is ready", true);
  std::vector<std::string> now = start;
  now[0] = "Velk is ready";
  now[2] = "Parler à Velk";
  now[8] = "Quiet for an hour (on)";
  // The edits above use the positions of the starting list, so they must come before this insert,
  // which moves every row after the first down by one. The label for "update" was set before its
  // row was shown, and the row must appear with it.
  now.insert(now.begin() + 1, "Redémarrer");
  EXPECT_TRUE(pump_until([&] { return rows(menu) == now; })) << ::testing::PrintToString(rows(menu));
  tray::tray_set_update(*app_, false);
  now.erase(now.begin() + 1);
  // With the update row erased the positions are those of the starting list again, which is why
  // "Pause Velk for an hour" is row 9 below.
  EXPECT_EQ(rows(menu), now);

  // A click flips a check mark and sends its id to the main page.
  gtk_menu_item_activate(row_with(menu, "Pause Velk for an hour"));
  // The check mark has to change in the model that the commands use, not only in the GTK row.
  EXPECT_TRUE(app_->state<tray::TrayPause>()->item->checked());
  now[9] = "Pause Velk for an hour (on)";
  EXPECT_EQ(rows(menu), now);
  // A disabled row sends nothing.
  tray::tray_set_status(*app_, "Velk needs setting up", false);
  gtk_menu_item_activate(row_with(menu, "Velk needs setting up"));
  // An enabled row is clicked last, so the wait below ends on an event sent after the click on the
  // disabled row. The page hears "talk", the row's id, although its label has been translated.
  gtk_menu_item_activate(row_with(menu, "Parler à Velk"));
  auto heard = [&] {
    auto r = run_js(main, "return __heard;");
    return r.ok() ? r.value() : Json();
  };
  EXPECT_TRUE(pump_until([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard(), Json::parse(R"(["pause", "talk"])"));

  // The icon lies where the tray host reads it, for this user alone.
  const auto icon = std::filesystem::path(g_get_user_runtime_dir()) / "app.velk.gtk-test" / "tray-icon.png";
  struct stat st {};
  ASSERT_EQ(::stat(icon.c_str(), &st), 0);
  // The mode also holds the file type, so only the permission bits are compared. The owner may
  // read and write the file; the folder below needs 0700, because entering a folder takes the
  // execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(icon.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(static_cast<size_t>(std::filesystem::file_size(icon)), tray::icon_png().size());
}

// The menu given here is a valid one, so the icon is the only reason left to refuse the call.
TEST_F(GtkTray, AnIconThatIsNoPictureIsRefused) {
  tk::TrayConfig config;
  config.id = "main";
  config.icon_png = "not a png";
  config.menu = std::make_shared<tk::Menu>(tk::Menu::Items{tk::MenuItem::plain("quit", "Quit", true)});
  auto r = app_->set_tray(config);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, as the rest of the text depends on the decoder.
  EXPECT_TRUE(r.error().starts_with("the tray icon could not be decoded: ")) << r.error();
  // The refused call must leave nothing behind, not even the menu that came with the bad icon.
  EXPECT_EQ(backend_->tray_menu(), nullptr);
}

TEST_F(GtkLoop, WorkFromOtherThreadsRunsOnTheLoopUntilExit) {
  std::thread::id ran_on;
  tk::Handlers handlers;
  handlers.setup = [&](tk::App& app) -> velk::Result<void> {
    std::thread([&app, &ran_on] {
      // Posted before the exit, so the test also relies on posted work running in the order it was
      // posted: if the exit ran first, the id might never be set.
      EXPECT_TRUE(app.post_to_main([&] { ran_on = std::this_thread::get_id(); }).ok());
      EXPECT_TRUE(app.post_to_main([&app] { app.exit(7); }).ok());
    }).detach();
    return {};
  };
  EXPECT_EQ(app_->run(std::move(handlers)), 7);
  // An id that was never set equals that of no running thread, so this shows both that the first
  // task ran and that it ran on the thread that called run().
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// "main" keeps its page running at full speed while hidden; a window that
// keeps the default is slowed down.
TEST_F(GtkWindows, AHiddenMainPageIsNotThrottled) {
  page("/ticks.html",
       "<!doctype html><title>ticks</title><script>window.ticks = 0; setInterval(() => ticks++, 10);</script>");
  struct Case {
    const char* label;
    bool throttled;
  } cases[] = {{"main", false}, {"other", true}};
  std::map<std::string, WebKitWebView*> views;
  for (const auto& c : cases) {
    // Both windows are created hidden and stay so; the throttling flag is the one setting in which
    // they differ.
    tk::WindowConfig w = testing_support::window(c.label, false);
    w.url = "velk://localhost/ticks.html";
    w.background_throttling = c.throttled;
    ASSERT_TRUE(app_->create_window(w).ok());
    views[c.label] = backend_->web_view(c.label);
    ASSERT_TRUE(gtk_support::wait_loaded(views[c.label], w.url));
  }
  auto ticks = [&](const char* label) {
    auto r = run_js(views[label], "return window.ticks;");
    // A failed script gives -1, which no page can count to.
    return r.ok() ? r.value().get<int>() : -1;
  };
  // Counted while "main" ticks 60 times, not for a set time, which a loaded
  // machine may leave it too few ticks in.
  const int main_before = ticks("main"), other_before = ticks("other");
  EXPECT_TRUE(pump_until([&] { return ticks("main") - main_before >= 60; }));
  const int main_ticks = ticks("main") - main_before, other_ticks = ticks("other") - other_before;
  // Both pages are counted over the same stretch. With 60 ticks in "main" the limit is 15, so the
  // other page may have 14 at most.
  EXPECT_LT(other_ticks, main_ticks / 4) << "main " << main_ticks;
}

// Moves the display's pointer as another client would.
void warp_pointer(int x, int y) {
  ::Display* x11 = XOpenDisplay(gtk_support::display_name().c_str());
  // The connection is its own, apart from the one GTK uses, which makes the move come from outside
  // the program. A failed assertion leaves only this function.
  ASSERT_TRUE(x11);
  XWarpPointer(x11, None, DefaultRootWindow(x11), 0, 0, 0, 0, x, y);
  // Waits until the server has carried out the move; otherwise the caller could read the pointer
  // before it has got there.
  XSync(x11, False);
  XCloseDisplay(x11);
}

// Exact equality will do, because the points asked for are whole pixels.
bool same(platform::Point a, platform::Point b) { return a.x == b.x && a.y == b.y; }

// Whether a thread other than the main one, as the pointer watcher is, comes
// to see the pointer at `want` while the loop runs.
bool seen_off_the_main_thread(platform::Point want) {
  // Shared by both threads, hence atomic. The reader ends on either of them: when it has seen the
  // point, or when the wait below has given up.
  std::atomic<bool> seen{false}, stop{false};
  std::thread reader([&] {
    while (!stop && !seen) {
      if (same(platform::pointer(), want)) seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The loop has to keep running while the reader polls, so this thread pumps it instead of going
  // straight to the join.
  const bool ok = pump_until([&] { return seen.load(); });
  stop = true;
  // The reader holds references to the locals here, so it must have ended before they go.
  reader.join();
  return ok;
}

TEST_F(GtkScreens, TheScreensAndThePointerAreTheDisplaysWhileTheBackendIsOpen) {
  // The private Xvfb's one screen; the stand-in's would be 1512 × 982 at scale 2.
  const auto screens = platform::screens();
  ASSERT_EQ(screens.size(), 1u);
  const platform::Screen& s = screens[0];
  EXPECT_EQ(std::vector<double>({s.x, s.y, s.width, s.height, s.scale}), std::vector<double>({0, 0, 1920, 1080, 1}));
  EXPECT_EQ(std::vector<double>({s.visible_x, s.visible_y, s.visible_width, s.visible_height}),
            std::vector<double>({0, 0, 1920, 1080}));
  EXPECT_EQ(std::vector<double>({s.safe_area_top, s.aux_left_width, s.aux_right_width}),
            std::vector<double>({0, 0, 0}));
  const auto main = platform::main_screen();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->width, 1920);

  // Two points far apart, so that a fixed or stale answer cannot pass for both.
  for (const platform::Point at : {platform::Point{300, 200}, platform::Point{1500, 900}}) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<double>{at.x, at.y}));
    warp_pointer(int(at.x), int(at.y));
    EXPECT_TRUE(same(platform::pointer(), at)) << "read on the main thread";
    EXPECT_TRUE(seen_off_the_main_thread(at));
  }

  // The notch panel goes to the top middle of that screen.
  ASSERT_TRUE(notch::create(*app_).ok());
  const auto w = app_->window("notch");
  ASSERT_TRUE(w);
  // Centred on the 1920 wide screen: (1920 - 680) / 2 = 620, at the very top.
  EXPECT_EQ((notch::Rect{w->x, w->y, w->width, w->height}), (notch::Rect{620, 0, 680, 460}));

  // Without the backend, the stand-in answers again.
  app_.reset();
  ASSERT_EQ(platform::screens().size(), 1u);
  // Both sources report one screen, so it is the width that tells them apart: 1512 here against
  // 1920 before.
  EXPECT_EQ(platform::screens()[0].width, 1512);
}

}  // namespace
