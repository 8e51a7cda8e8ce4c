// The players' notices as the tests post them.
#include "platform/linux/stand_in/player_notices.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Heard = std::shared_ptr<const std::function<void(const PlayerNotice&)>>;
using Quit = std::shared_ptr<const std::function<void(const std::optional<std::string>&)>>;

// notices has one entry for each observed name, and entries made by one call share a single
// callable. refuse turns away new observers of both kinds but leaves those already registered.
struct NoticeWorld {
  std::mutex mu;
  std::vector<std::pair<std::string, Heard>> notices;
  std::vector<Quit> quits;
  bool refuse = false;
};

// Never destroyed, so a notice posted during exit still finds it.
NoticeWorld& notice_world() {
  static auto* w = new NoticeWorld;
  return *w;
}

}  // namespace

// All names are registered or, when refused, none. A name listed twice is heard twice for each
// notice.
bool observe_player_notices(const std::vector<std::string>& names, std::function<void(const PlayerNotice&)> heard) {
  std::lock_guard lock(notice_world().mu);
  if (notice_world().refuse) return false;
  auto shared = std::make_shared<const std::function<void(const PlayerNotice&)>>(std::move(heard));
  for (const auto& name : names) notice_world().notices.emplace_back(name, shared);
  return true;
}

bool observe_app_quits(std::function<void(const std::optional<std::string>&)> quit) {
  std::lock_guard lock(notice_world().mu);
  if (notice_world().refuse) return false;
  notice_world().quits.push_back(
      std::make_shared<const std::function<void(const std::optional<std::string>&)>>(std::move(quit)));
  return true;
}

namespace stand_in {

// Observers run on the posting thread, in the order they registered. They are copied first and
// called without the lock, because the mutex is not recursive and an observer that registers
// another would otherwise deadlock.
void post_player_notice(const std::string& name, std::optional<NoticeInfo> info) {
  std::vector<Heard> observers;
  {
    std::lock_guard lock(notice_world().mu);
    for (const auto& [n, heard] : notice_world().notices)
      if (n == name) observers.push_back(heard);
  }
  const PlayerNotice notice{name, std::move(info)};
  for (const auto& heard : observers) (*heard)(notice);
}

void post_app_quit(const std::optional<std::string>& bundle_id) {
  std::vector<Quit> observers;
  {
    std::lock_guard lock(notice_world().mu);
    observers = notice_world().quits;
  }
  for (const auto& quit : observers) (*quit)(bundle_id);
}

// Counts names, not calls: observing three names at once adds 3.
size_t notice_observers() {
  std::lock_guard lock(notice_world().mu);
  return notice_world().notices.size();
}

size_t quit_observers() {
  std::lock_guard lock(notice_world().mu);
  return notice_world().quits.size();
}

void refuse_player_notices(bool on) {
  std::lock_guard lock(notice_world().mu);
  notice_world().refuse = on;
}

// A post that has already copied its observers still calls them after this.
void reset_player_notices() {
  std::lock_guard lock(notice_world().mu);
  notice_world().notices.clear();
  notice_world().quits.clear();
  notice_world().refuse = false;
}

}  // namespace stand_in

}  // namespace platform
