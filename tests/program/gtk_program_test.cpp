// The program on a display: start-up as it runs with real windows, the
// compiled-in configuration, access rules and pages, and the program itself
// started as a person would. These use the fixed page port, one at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtk_support.h"
#include "hidden_folder.h"
#include "manifest/config.h"
#include "manifest/pages.h"
#include "program/wire.h"
#include "shell/startup.h"
#include "support.h"
#include "toolkit/gtk/gtk_backend.h"
#include "toolkit/ops/ops.h"
#include "toolkit/page_server.h"

extern char** environ;

namespace {

using gtk_support::invoke;
using gtk_support::pump_until;
using gtk_support::run_js;
using testing_support::wait_exit;
using tk::Json;

constexpr const char* kMain = "http://localhost:24752/";

Json refused(const std::string& name) {
  return Json{{"ok", false}, {"error", "Command " + name + " not allowed by ACL"}};
}

std::filesystem::path scratch_home() {
  const auto home = gtk_support::scratch_dir() / "home";
  std::filesystem::create_directories(home);
  return home;
}

TEST(GtkProgram, StartsWithItsWindowsAndPagesCallThroughTheBridge) {
  VELK_NEEDS_DISPLAY();
  ::setenv("HOME", scratch_home().c_str(), 1);
  auto context = manifest::build_context(manifest::page_table(), program::command_table().names());
  const std::string policy = context.config.security.csp;
  const tk::PageTable* pages = context.pages;
  const tk::PageServer::Lookup lookup = [pages, policy](std::string_view path) {
    return tk::lookup_page(*pages, path, policy);
  };
  auto server = tk::PageServer::start("localhost", shell::kPagePort, lookup);
  auto backend = tk::GtkBackend::open(lookup);
  ASSERT_TRUE(backend);
  tk::GtkBackend* gtk = backend.get();
  tk::App app(manifest::toolkit_context(context), std::move(backend));
  program::wire(app);

  tk::Handlers handlers;
  handlers.run_event = shell::on_run_event;
  handlers.window_event = shell::on_window_event;
  handlers.setup = [&](tk::App& a) -> velk::Result<void> {
    VELK_TRY(shell::setup(a));
    // What the rest of this test sees, it sees with the loop running.
    (void)a.post_to_main([&] {
      struct Page {
        const char* label;
        std::string url;
        const char* title;
        bool shown;
      } expected[] = {{"main", kMain, "VelkOS", true},
                      {"notch", "velk://localhost/notch.html", "Velk", true},
                      {"pet", "velk://localhost/pet.html", "Velk", false},
                      {"entry", "velk://localhost/entry.html", "Type to Velk", false}};
      for (const auto& p : expected) {
        SCOPED_TRACE(p.label);
        WebKitWebView* view = gtk->web_view(p.label);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(gtk_support::wait_loaded(view, p.url));
        const char* title = webkit_web_view_get_title(view);
        EXPECT_EQ(title ? title : "(none)", std::string(p.title));
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(gtk->native_window(p.label))), p.shown);
      }
      WebKitWebView* main = gtk->web_view("main");
      WebKitWebView* notch = gtk->web_view("notch");

      // A named command answers both origins; what the rules do not name is
      // refused.
      EXPECT_EQ(invoke(main, "links_take"), (Json{{"ok", true}, {"value", Json::array()}}));
      EXPECT_EQ(invoke(notch, "links_take"), (Json{{"ok", true}, {"value", Json::array()}}));
      for (const char* name : {"plugin:updater|check", "plugin:fs|remove", "mac_not_a_command"})
        EXPECT_EQ(invoke(main, name), refused(name));

      // Events from the native side: an opened link and a tray click.
      ASSERT_TRUE(run_js(main,
                         "window.__heard = [];"
                         "for (const e of ['velkos://link', 'velkos://tray'])"
                         "  __velkBridge.listen(e, (x) => __heard.push([x.event, x.payload]));"
                         "return true;")
                      .ok());
      app.run_event({tk::RunEvent::Kind::Opened, {"velkos://talk"}, 0});
      app.menu_event("talk");
      auto heard = [&] {
        auto r = run_js(main, "return __heard;");
        return r.ok() ? r.value() : Json();
      };
      EXPECT_TRUE(pump_until([&] { return heard().size() == 2; })) << heard();
      EXPECT_EQ(heard(), Json::parse(R"([["velkos://link", null], ["velkos://tray", "talk"]])"));
      EXPECT_EQ(invoke(main, "links_take"), (Json{{"ok", true}, {"value", {"velkos://talk"}}}));

      // The same server by its numeric address is another origin.
      const std::string numeric = "http://127.0.0.1:24752/";
      ASSERT_TRUE(app.navigate("main", numeric).ok());
      ASSERT_TRUE(gtk_support::wait_loaded(main, numeric));
      for (const char* name : {"links_take", "open_main_window", "notch_geometry", "plugin:event|listen",
                               "plugin:window|title", "plugin:updater|check"})
        EXPECT_EQ(invoke(main, name), refused(name));
      app.exit(0);
    });
    return {};
  };
  EXPECT_EQ(app.run(std::move(handlers)), 0);
  server->stop();
}

struct Started {
  pid_t pid = -1;
  std::filesystem::path err_file;
};

// The program itself (`program`) on the display, with a fresh home and XDG
// folders of its own (so no start sees what an earlier one left); its errors
// go to "stderr" in that home. With `hidden`, it runs where that folder
// cannot be reached.
Started start_on_display(const char* program = VELK_BINARY, const char* hidden = nullptr) {
  std::string root = (gtk_support::scratch_dir() / "start-XXXXXX").string();
  EXPECT_NE(::mkdtemp(root.data()), nullptr);
  const std::filesystem::path home = std::filesystem::path(root) / "home";
  const std::filesystem::path run = std::filesystem::path(root) / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  std::vector<std::string> env;
  const std::vector<std::string> replaced = {
      "HOME=",           "XDG_DATA_HOME=",   "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
      "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=",         "WAYLAND_DISPLAY="};
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (std::any_of(replaced.begin(), replaced.end(), [&](const std::string& r) { return v.starts_with(r); })) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  env.push_back("DISPLAY=" + gtk_support::display_name());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  Started velk;
  velk.err_file = home / "stderr";
  const int err_fd = ::open(velk.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(err_fd, 0);
  if (err_fd < 0) return velk;
  const pid_t parent = ::getpid();
  velk.pid = ::fork();
  if (velk.pid == 0) {
    // Never outlives the test, which would leave the page port taken.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(err_fd, 2);
    if (hidden && !testing_support::hide_folder(hidden)) ::_exit(125);
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
  EXPECT_GT(velk.pid, 0);
  return velk;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's windows on screen, as "title WxH".
std::vector<std::string> velk_windows() {
  std::vector<std::string> velk;
  for (const auto& w : gtk_support::shown_windows())
    if (w.starts_with("Velk ")) velk.push_back(w);
  return velk;
}

// The main window and the notch panel of the started program come on screen
// (the pet and the entry panel wait hidden); a stop ends it with status 0 and
// takes them away. It said nothing of a module or a helper it could not use.
void expect_windows_and_a_clean_stop(const Started& velk) {
  // The main window and the notch panel come on screen; the pet and the
  // entry panel wait hidden.
  const std::vector<std::string> expected = {"Velk 1100x720", "Velk 680x460"};
  EXPECT_TRUE(pump_until([&] { return velk_windows() == expected; })) << ::testing::PrintToString(velk_windows());
  ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(velk.pid, testing_support::kEventBound), 0);
  const std::string err = read_all(velk.err_file);
  for (const char* said : {"running headless", "[modules]", "[helpers]"})
    EXPECT_EQ(err.find(said), std::string::npos) << err;
  EXPECT_TRUE(pump_until([&] { return velk_windows().empty(); }));
}

TEST(GtkProgram, TheProgramOpensItsWindowsOnTheDisplayAndStopsCleanly) {
  VELK_NEEDS_DISPLAY();
  ASSERT_TRUE(pump_until([&] { return velk_windows().empty(); })) << "windows of an earlier test are still there";
  Started velk = start_on_display();
  ASSERT_GT(velk.pid, 0);
  expect_windows_and_a_clean_stop(velk);
}

// Installed by scripts/install, the program opens its windows with its build
// folder out of reach: its bundle holds everything it runs.
TEST(GtkProgram, TheInstalledProgramOpensItsWindowsWithTheBuildFolderGone) {
  VELK_NEEDS_DISPLAY();
  ASSERT_TRUE(pump_until([&] { return velk_windows().empty(); })) << "windows of an earlier test are still there";
  std::string home = (gtk_support::scratch_dir() / "installed-XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  const std::string install = "env -u XDG_DATA_HOME HOME='" + home +
                              "' PATH=/usr/bin:/bin bash '" VELK_SOURCE_DIR "/scripts/install' '" VELK_BINARY
                              "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  const std::string installed = home + "/.local/share/velk/Velk/velk";
  Started velk = start_on_display(installed.c_str(), VELK_BUILD_DIR);
  ASSERT_GT(velk.pid, 0);
  expect_windows_and_a_clean_stop(velk);
}

// Pages are served while the windows are still being made: a stop then ends
// the program as cleanly as one later on.
TEST(GtkProgram, AStopAsSoonAsItServesAPageEndsItWithStatusZero) {
  VELK_NEEDS_DISPLAY();
  ASSERT_TRUE(pump_until([&] { return velk_windows().empty(); })) << "windows of an earlier test are still there";
  Started velk = start_on_display();
  ASSERT_GT(velk.pid, 0);
  httplib::Client client("localhost", shell::kPagePort);
  ASSERT_TRUE(testing_support::eventually([&] { return bool(client.Get("/")); })) << "no page on " << kMain;
  ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(velk.pid, testing_support::kEventBound), 0) << read_all(velk.err_file);
  EXPECT_TRUE(pump_until([&] { return velk_windows().empty(); }));
}

}  // namespace
