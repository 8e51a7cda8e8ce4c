#pragma once
// What the music players announce: their named playback notices, with the
// notice's user information, and apps quitting.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A value of a notice's user information: a text or a number.
using NoticeValue = std::variant<std::string, double>;
using NoticeInfo = std::map<std::string, NoticeValue, std::less<>>;

struct PlayerNotice {
  std::string name;
  std::optional<NoticeInfo> info;  // nothing: the notice came without user information
};

// Calls `heard` for every notice posted under one of `names`, from a thread
// of the service's; the observer lives as long as the process. False when
// the notices cannot be heard.
bool observe_player_notices(const std::vector<std::string>& names, std::function<void(const PlayerNotice&)> heard);

// Calls `quit` whenever an app quits, with its bundle identifier (nothing
// when what quit is not an app with one), from a thread of the service's.
// False when quits cannot be heard.
bool observe_app_quits(std::function<void(const std::optional<std::string>& bundle_id)> quit);

}  // namespace platform
