// The players' notices on Linux: MPRIS players on the session bus. Spotify's
// player ("org.mpris.MediaPlayer2.spotify") gives its playback notice at each
// change of its player's properties, read afresh then; its name leaving the
// bus is Spotify quitting. Music has no counterpart here and is never heard.
#include "platform/player_notices.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/bus_thread.h"

namespace platform {

namespace {

// Turns the D-Bus signals of one MPRIS player into playback and quit notices. The two observe
// functions store a callback and then call start(), which brings up the bus thread and posts
// listen() to it once. From then on owner_changed follows which connection owns the player's name
// and reports its loss, while properties_changed lets through signals from that owner only, reads
// the player afresh and hands the result on. The callback lists are shared between threads under
// `mu`; `owner` belongs to the bus thread and needs no lock.
constexpr const char* kSpotifyNotice = "com.spotify.client.PlaybackStateChanged";
constexpr const char* kSpotifyBundle = "com.spotify.client";
constexpr const char* kSpotifyBus = "org.mpris.MediaPlayer2.spotify";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// One second, in microseconds. read_player blocks the bus thread while it waits, so a player that
// hangs holds up the other signals for no longer than this per read.
constexpr uint64_t kReadTimeoutUs = 1'000'000;

using Heard = std::function<void(const PlayerNotice&)>;
using Quit = std::function<void(const std::optional<std::string>&)>;

struct Observer {
  linux_bus::BusThread bus;
  std::mutex mu;
  // Held by shared pointer, so that a notice can copy the list under `mu` and call the functions
  // after letting go of it.
  std::vector<std::shared_ptr<const Heard>> heard;
  std::vector<std::shared_ptr<const Quit>> quits;
  std::string owner;  // Spotify's unique name on the bus; the loop's thread only
};

// Never destroyed, so the bus thread can still use it while the process exits.
Observer& observer() {
  static auto* o = new Observer;
  return *o;
}

// A text, or texts joined with ", ", from the variant the message is at;
// skipped otherwise.
void read_text(sd_bus_message* m, const char* contents, NoticeInfo& info, const char* key) {
  if (std::strcmp(contents, "s") == 0) {
    // Points into the message and is valid only as long as that is, hence the copy into `info`.
    const char* s = nullptr;
    if (sd_bus_message_enter_container(m, 'v', "s") >= 0 && sd_bus_message_read(m, "s", &s) >= 0 && s != nullptr)
      info[key] = std::string(s);
    (void)sd_bus_message_exit_container(m);
  } else if (std::strcmp(contents, "as") == 0) {
    // sd-bus allocates this array and each string in it, and the caller frees both: the strings
    // one by one in the loop, then the array. Two artists "A" and "B" become "A, B".
    char** all = nullptr;
    if (sd_bus_message_enter_container(m, 'v', "as") >= 0 && sd_bus_message_read_strv(m, &all) >= 0 && all != nullptr) {
      std::string joined;
      for (char** s = all; *s != nullptr; ++s) {
        if (s != all) joined += ", ";
        joined += *s;
        std::free(*s);
      }
      std::free(all);
      info[key] = joined;
    }
    (void)sd_bus_message_exit_container(m);
  } else {
    (void)sd_bus_message_skip(m, "v");
  }
}

// Reads an a{sv} the message is at: `each` is handed every key and the
// signature of its value, and must read or skip the value.
template <class Each>
bool read_dict(sd_bus_message* m, Each each) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  // Entering gives a positive number for an entry and 0 at the end of the array; an error ends the
  // loop too, and then shows in the final exit.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    char type = 0;
    // Peeking does not move the message on; for a variant, `contents` is the signature of the
    // value inside.
    if (sd_bus_message_read(m, "s", &key) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0 ||
        contents == nullptr)
      return false;
    // `each` must use up exactly the variant. If it leaves it unread, the entry cannot be exited
    // and the reading stops with false.
    each(std::string(key), contents);
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Spotify's player as a notice's user information: "Player State", "Name",
// "Artist" and "Album", each only when the player has it.
NoticeInfo read_player(sd_bus* bus) {
  NoticeInfo info;
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  (void)sd_bus_set_method_call_timeout(bus, kReadTimeoutUs);
  // A call that fails or times out leaves `info` empty, and the notice still goes out, only
  // without details.
  if (sd_bus_call_method(bus, kSpotifyBus, kPath, "org.freedesktop.DBus.Properties", "GetAll", &error, &reply, "s",
                         kPlayer) >= 0) {
    read_dict(reply, [&](const std::string& key, const char* contents) {
      if (key == "PlaybackStatus") {
        read_text(reply, contents, info, "Player State");
      } else if (key == "Metadata" && std::strcmp(contents, "a{sv}") == 0) {
        // The variant is entered by hand because read_dict expects to be at the array itself.
        // Inside, the same message is read on, so the inner dictionary must be finished before the
        // variant is exited.
        if (sd_bus_message_enter_container(reply, 'v', "a{sv}") < 0) return;
        read_dict(reply, [&](const std::string& field, const char* inner) {
          if (field == "xesam:title") {
            read_text(reply, inner, info, "Name");
          } else if (field == "xesam:artist") {
            read_text(reply, inner, info, "Artist");
          } else if (field == "xesam:album") {
            read_text(reply, inner, info, "Album");
          } else {
            (void)sd_bus_message_skip(reply, "v");
          }
        });
        (void)sd_bus_message_exit_container(reply);
      } else {
        (void)sd_bus_message_skip(reply, "v");
      }
    });
  }
  // Reached whether or not the call succeeded; both calls accept an error or reply that was never
  // set.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return info;
}

int properties_changed(sd_bus_message* m, void*, sd_bus_error*) {
  auto& o = observer();
  const char* sender = sd_bus_message_get_sender(m);
  const char* interface = nullptr;
  // Every MPRIS player uses the same path and the match names no sender, so other players' signals
  // arrive here too. A signal carries the sender's unique name, such as ":1.42", which is why it
  // is compared with `owner` and not with the well-known name. While `owner` is empty nothing
  // passes.
  if (sender == nullptr || o.owner != sender || sd_bus_message_read(m, "s", &interface) < 0 || interface == nullptr ||
      std::strcmp(interface, kPlayer) != 0)
    return 0;
  const PlayerNotice notice{kSpotifyNotice, read_player(sd_bus_message_get_bus(m))};
  // Copied so that the callbacks run without `mu`; one that registers another observer would
  // otherwise lock it twice.
  std::vector<std::shared_ptr<const Heard>> heard;
  {
    std::lock_guard lock(o.mu);
    heard = o.heard;
  }
  for (const auto& h : heard) (*h)(notice);
  return 0;
}

int owner_changed(sd_bus_message* m, void*, sd_bus_error*) {
  auto& o = observer();
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name == nullptr ||
      std::strcmp(name, kSpotifyBus) != 0)
    return 0;
  o.owner = new_owner != nullptr ? new_owner : "";
  // Only a change from an owner to none is a quit: ":1.42" to "" is reported, while "" to ":1.42"
  // is a start and ":1.42" to ":1.57" a handover, and those just update `owner`.
  if (!o.owner.empty() || old_owner == nullptr || *old_owner == '\0') return 0;
  std::vector<std::shared_ptr<const Quit>> quits;
  {
    std::lock_guard lock(o.mu);
    quits = o.quits;
  }
  const std::optional<std::string> bundle(kSpotifyBundle);
  for (const auto& q : quits) (*q)(bundle);
  return 0;
}

// The matches, set up once on the loop's thread, and Spotify's owner if it
// already runs.
void listen(sd_bus* bus) {
  (void)sd_bus_match_signal(bus, nullptr, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                            properties_changed, nullptr);
  (void)sd_bus_add_match(bus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.mpris.MediaPlayer2.spotify'",
                         owner_changed, nullptr);
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  // Asked after the matches are in place, so that a player starting in between is still caught by
  // owner_changed. When nobody owns the name the call fails and `owner` stays empty. The name lies
  // inside the reply, so it is copied before the reply is released.
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         &error, &reply, "s", kSpotifyBus) >= 0 &&
      sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr)
    observer().owner = owner;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
}

bool start() {
  auto& o = observer();
  static std::once_flag once;
  const bool up = o.bus.ensure("velk-players");
  // The flag is used up only once the thread is up, so after a failed start a later call can still
  // post listen().
  if (up) std::call_once(once, [&] { o.bus.post(listen); });
  return up;
}

}  // namespace

bool observe_player_notices(const std::vector<std::string>& names, std::function<void(const PlayerNotice&)> heard) {
  auto shared = std::make_shared<const Heard>(std::move(heard));
  {
    std::lock_guard lock(observer().mu);
    // Other names are accepted but never heard. A name given twice adds the callback twice, and it
    // is then called twice for each notice.
    for (const auto& name : names)
      if (name == kSpotifyNotice) observer().heard.push_back(shared);
  }
  return start();
}

bool observe_app_quits(std::function<void(const std::optional<std::string>&)> quit) {
  {
    // Stored before start(), so the callback is in the list by the time the first signal can come.
    // It stays there even if start() returns false, and is used if a later call succeeds.
    std::lock_guard lock(observer().mu);
    observer().quits.push_back(std::make_shared<const Quit>(std::move(quit)));
  }
  return start();
}

}  // namespace platform
