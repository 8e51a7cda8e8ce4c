#pragma once
// The per-user channel through which a second start of the program hands the
// links it was opened with to the program already running: a Unix socket in
// $XDG_RUNTIME_DIR, mode 0600, that takes links only from processes of the
// same user.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fd.h"
#include "util/tree.h"

namespace links {

inline constexpr size_t kMaxHandedBytes = 64 * 1024;  // one hand-over, all links
inline constexpr std::chrono::milliseconds kHandOverLimit{2000};

// The socket's path for this identifier, when $XDG_RUNTIME_DIR is an
// absolute path to a folder (not a link) of this user that no one else may
// enter; nothing otherwise.
std::optional<std::filesystem::path> channel_path(std::string_view identifier);

enum class Handed {
  Taken,         // the program said it has them
  NoOneListens,  // nothing to connect to at the socket (yet)
  Failed,        // another user's program, or no answer within the limit
};

// Hands the links to the program listening at `socket`.
Handed offer(const std::filesystem::path& socket, const std::vector<std::string>& urls,
             std::chrono::milliseconds limit = kHandOverLimit);

// True once the program listening at `socket` said it has the links.
bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& urls,
               std::chrono::milliseconds limit = kHandOverLimit);

// The running program's end: listens at `socket` on a thread of its own and
// passes each hand-over's links to `deliver` (on that thread). Clients are
// served side by side, each within kHandOverLimit, so one that stalls holds
// up no other.
class Channel {
 public:
  using Deliver = std::function<void(std::vector<std::string>)>;
  // Nothing when the socket cannot be made; `error` then says why.
  static std::unique_ptr<Channel> listen(const std::filesystem::path& socket, Deliver deliver,
                                         std::string* error = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

 private:
  Channel() = default;
  void serve();

  std::filesystem::path path_;
  Deliver deliver_;
  velk::Fd listener_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace links
