#pragma once
// The music-player observer: what Music and Spotify announce about their
// playback goes to the window "main" as `velkos://now-playing`, and a player
// that quits as the state "Quit".
#include <optional>
#include <string>
#include <string_view>

#include "platform/player_notices.h"
#include "toolkit/app.h"

namespace nowplaying {

inline constexpr const char* kEvent = "velkos://now-playing";

struct Player {
  std::string_view name;       // "Music", "Spotify"
  std::string_view notice;     // its playback notice
  std::string_view bundle_id;  // its app
};

// The player whose notice name or bundle identifier is `text`, exactly.
std::optional<Player> player_for(std::string_view text);

// The value under `key` when it is a text that is not blank, as it stands.
std::optional<std::string> text(const platform::NoticeInfo& info, std::string_view key);

// The event's payload.
struct PlayerNews {
  std::string player;
  std::string state;
  std::optional<std::string> name;
  std::optional<std::string> artist;
  std::optional<std::string> album;
};
void to_json(tk::Json& j, const PlayerNews& news);

// Installs the observer on the main thread, once: a later call does nothing
// while the first app lives.
void install(tk::App& app);

// One player notice, and one app quitting (main thread).
void player_changed(const platform::PlayerNotice& notice);
void app_quit(const std::optional<std::string>& bundle_id);

}  // namespace nowplaying
