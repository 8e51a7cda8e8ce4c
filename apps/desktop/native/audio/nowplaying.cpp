#include "audio/nowplaying.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "util/text.h"

namespace nowplaying {

namespace {

constexpr std::array<Player, 2> kPlayers{{
    {"Music", "com.apple.Music.playerInfo", "com.apple.Music"},
    {"Spotify", "com.spotify.client.PlaybackStateChanged", "com.spotify.client"},
}};

// The handle events go through; set once by install, cleared when that
// handle goes (a test's app; the program's never does).
std::atomic<tk::App*> APP{nullptr};
// Which install the observers belong to: the platform keeps an observer for
// the life of the process, so one added for an app that has gone must not
// speak for the next one.
std::atomic<uint64_t> INSTALL{0};

void send(const PlayerNews& news) {
  tk::App* app = APP.load();
  if (app == nullptr) return;
  (void)app->emit_to("main", kEvent, tk::Json(news));
}

// Runs `work` on the main thread (at once when called there), for the
// observers of the current install only.
void on_main(uint64_t install, velk::OnceFn<void()> work) {
  tk::App* app = APP.load();
  if (app == nullptr || INSTALL.load() != install) return;
  if (app->on_main_thread()) {
    work();
  } else {
    (void)app->post_to_main(std::move(work));
  }
}

}  // namespace

std::optional<Player> player_for(std::string_view text) {
  for (const auto& p : kPlayers)
    if (p.notice == text || p.bundle_id == text) return p;
  return std::nullopt;
}

std::optional<std::string> text(const platform::NoticeInfo& info, std::string_view key) {
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  const auto* s = std::get_if<std::string>(&it->second);
  if (s == nullptr || velk::text::trim(*s).empty()) return std::nullopt;
  return *s;
}

void to_json(tk::Json& j, const PlayerNews& news) {
  auto optional = [](const std::optional<std::string>& s) { return s ? tk::Json(*s) : tk::Json(nullptr); };
  j = tk::Json::object();
  j["player"] = news.player;
  j["state"] = news.state;
  j["name"] = optional(news.name);
  j["artist"] = optional(news.artist);
  j["album"] = optional(news.album);
}

void install(tk::App& app) {
  tk::App* none = nullptr;
  if (!APP.compare_exchange_strong(none, &app)) return;
  app.on_teardown([&app] {
    tk::App* mine = &app;
    APP.compare_exchange_strong(mine, nullptr);
  });
  const uint64_t install = ++INSTALL;
  std::vector<std::string> names;
  for (const auto& p : kPlayers) names.emplace_back(p.notice);
  (void)platform::observe_player_notices(names, [install](const platform::PlayerNotice& notice) {
    on_main(install, [notice] { player_changed(notice); });
  });
  (void)platform::observe_app_quits([install](const std::optional<std::string>& bundle_id) {
    on_main(install, [bundle_id] { app_quit(bundle_id); });
  });
}

void player_changed(const platform::PlayerNotice& notice) {
  const auto player = player_for(notice.name);
  if (!player || !notice.info) return;
  const auto& info = *notice.info;
  send({std::string(player->name), text(info, "Player State").value_or(""), text(info, "Name"), text(info, "Artist"),
        text(info, "Album")});
}

void app_quit(const std::optional<std::string>& bundle_id) {
  if (!bundle_id) return;
  const auto player = player_for(*bundle_id);
  if (!player) return;
  send({std::string(player->name), "Quit", std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace nowplaying
