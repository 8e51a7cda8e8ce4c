#pragma once
// Test controls of the players' notices: post a notice or a quit, which runs
// the observers on the calling thread.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/player_notices.h"

namespace platform::stand_in {

// Posts a notice under `name`, with user information or none.
void post_player_notice(const std::string& name, std::optional<NoticeInfo> info);
// Posts an app's quit: its bundle identifier, or nothing for an object that
// is not an app with one.
void post_app_quit(const std::optional<std::string>& bundle_id);
// The observers added: one per name observed, and the quit observers.
size_t notice_observers();
size_t quit_observers();
// The next observations are refused while set.
void refuse_player_notices(bool on);
// No observer, nothing refused.
void reset_player_notices();

}  // namespace platform::stand_in
