// The players' notices and the remote commands as the program links them: on a
// private session bus (the session_bus fixture), a stand-in Spotify's MPRIS
// player gives velkos://now-playing, and playerctl presses the program's own
// player. Skips only where dbus-daemon or playerctl is missing, and fails
// there instead under CI.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/nowplaying.h"
#include "audio/speaking.h"
#include "support.h"
#include "toolkit/app.h"
#include "toolkit/headless/headless.h"

namespace {

using namespace std::chrono_literals;

// The private bus's address, from the fixture's state file; empty without one.
std::string bus_address() {
  const char* state = std::getenv("VELK_TEST_SESSION_BUS");
  if (state == nullptr) return "";
  std::ifstream in(state);
  std::string address;
  in >> address;
  return address;
}

// CI installs every package (scripts/setup): there a missing one fails
// instead of skipping.
bool must_run() { return std::getenv("CI") != nullptr; }

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && ::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// What a command printed on standard output, its status discarded.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Spotify's MPRIS player as the program hears it, driven from the test's
// thread: `pump` answers what the bus brought.
class FakeSpotify {
 public:
  bool open() {
    if (sd_bus_open_user(&bus_) < 0) return false;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", kTable,
                                 nullptr) < 0)
      return false;
    return sd_bus_request_name(bus_, "org.mpris.MediaPlayer2.spotify", 0) >= 0;
  }
  ~FakeSpotify() { quit(); }
  void changed() {
    (void)sd_bus_emit_properties_changed(bus_, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                                         "PlaybackStatus", nullptr);
    pump();
  }
  void pump() {
    if (bus_ == nullptr) return;
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
  }
  void quit() { bus_ = sd_bus_flush_close_unref(bus_); }

 private:
  static int status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Playing");
  }
  static int metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "a{sv}", 4, "xesam:title", "s", "So What", "xesam:artist", "as", 2,
                                 "Miles Davis", "John Coltrane", "xesam:album", "s", "Kind of Blue", "mpris:length",
                                 "x", int64_t(562'000'000));
  }
  static constexpr sd_bus_vtable kTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("PlaybackStatus", "s", status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Metadata", "a{sv}", metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  sd_bus* bus_ = nullptr;
};

class OnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = bus_address();
    if (address.empty()) {
      if (must_run()) FAIL() << "no private session bus: dbus-daemon is not installed";
      GTEST_SKIP() << "no private session bus: dbus-daemon is not installed";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto backend = std::make_unique<tk::HeadlessBackend>();
    backend_ = backend.get();
    app_ = std::make_unique<tk::App>(tk::AppContext{"app.velk.test", {}}, std::move(backend));
    for (const char* label : {"main", "notch"}) {
      tk::WindowConfig w;
      w.label = label;
      w.url = "velk://localhost/index.html";
      ASSERT_TRUE(app_->create_window(w).ok());
    }
  }

  // The events named `event` sent so far, as "{label} {payload}".
  std::vector<std::string> sent(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& s : backend_->sent())
      if (s.event == event) out.push_back(s.label + " " + s.payload);
    return out;
  }

  // Runs the main queue (and `pump`) until `done`, for at most `limit`.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = testing_support::kEventBound,
             const std::function<void()>& pump = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pump) pump();
      app_->drain_main_queue();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  tk::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<tk::App> app_;
};

TEST_F(OnTheBus, SpotifysPlayerGivesItsNewsAndItsQuit) {
  nowplaying::install(*app_);
  FakeSpotify spotify;
  ASSERT_TRUE(spotify.open());
  // The observer's matches are set up on its own thread: say it again until
  // it is heard.
  ASSERT_TRUE(until([&] {
    spotify.changed();
    return until([&] { return !sent(nowplaying::kEvent).empty(); }, 500ms, [&] { spotify.pump(); });
  }));
  EXPECT_EQ(sent(nowplaying::kEvent).front(),
            R"(main {"player":"Spotify","state":"Playing","name":"So What","artist":"Miles Davis, John Coltrane",)"
            R"("album":"Kind of Blue"})");
  backend_->clear_sent();
  spotify.quit();
  ASSERT_TRUE(until([&] { return !sent(nowplaying::kEvent).empty(); }));
  EXPECT_EQ(
      sent(nowplaying::kEvent),
      (std::vector<std::string>{R"(main {"player":"Spotify","state":"Quit","name":null,"artist":null,"album":null})"}));
}

TEST_F(OnTheBus, PlayerctlPressesTheVoicesPlayer) {
  if (!on_path("playerctl")) {
    if (must_run()) FAIL() << "playerctl is not installed";
    GTEST_SKIP() << "playerctl is not installed";
  }
  auto listed = [] { return run("playerctl --list-all").find("velk") != std::string::npos; };
  ASSERT_TRUE(speaking::voice_now_playing(*app_, true, "Velk", "Speaking").ok());
  ASSERT_TRUE(until(listed));
  EXPECT_EQ(run("playerctl --player=velk metadata --format '{{title}}|{{artist}}|{{status}}'"),
            "Velk|Speaking|Playing");

  const std::vector<std::pair<std::string, std::string>> cases{
      {"play-pause", "\"pause\""}, {"pause", "\"pause\""}, {"stop", "\"pause\""}, {"next", "\"next\""}};
  for (const auto& [command, word] : cases) {
    SCOPED_TRACE(command);
    backend_->clear_sent();
    run("playerctl --player=velk " + command);
    ASSERT_TRUE(until([&] { return sent(speaking::kEvent).size() == 2; }));
    EXPECT_EQ(sent(speaking::kEvent), (std::vector<std::string>{"main " + word, "notch " + word}));
  }

  ASSERT_TRUE(speaking::voice_now_playing(*app_, true, "Velk", "Reading aloud").ok());
  ASSERT_TRUE(until([] { return run("playerctl --player=velk metadata artist") == "Reading aloud"; }));

  ASSERT_TRUE(speaking::voice_now_playing(*app_, false, "", "").ok());
  ASSERT_TRUE(until([&] { return !listed(); })) << "off releases the name";
  backend_->clear_sent();
  run("playerctl --player=velk play-pause");
  app_->drain_main_queue();
  EXPECT_TRUE(sent(speaking::kEvent).empty());
}

}  // namespace
