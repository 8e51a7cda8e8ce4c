// The remote commands on Linux: while an entry is shown the program owns an
// MPRIS player on the session bus, "org.mpris.MediaPlayer2.velk", whose
// identity and title are the entry's title and whose artist is its line.
// PlayPause, Pause, Stop and Next are the commands; clearing the entry
// releases the name.
#include "platform/remote_commands.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/bus_thread.h"

namespace platform::remote {

namespace {

constexpr const char* kName = "org.mpris.MediaPlayer2.velk";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// The handler sits behind a shared_ptr so that press can copy the pointer under the lock and call
// it after letting go; a handler removed in between stays alive until that call is over.
struct HeldHandler {
  Command command;
  Token token;
  std::shared_ptr<const std::function<void()>> handler;
};

// `mu` guards `enabled`, `held` and `next`, which callers on other threads touch. `entry`, `state`
// and the two slots have no lock: they are read and written in functions that run on the bus
// loop's thread, so new code must post to `bus` to reach them.
struct Remote {
  linux_bus::BusThread bus;
  std::mutex mu;
  std::vector<Command> enabled;
  std::vector<HeldHandler> held;
  Token next = 1;
  // The loop's thread only.
  std::optional<Entry> entry;
  PlaybackState state = PlaybackState::stopped;
  // `root` doubles as the mark that the player is shown. Whenever show returns, both slots are set
  // or both are null.
  sd_bus_slot* root = nullptr;
  sd_bus_slot* player = nullptr;
};

Remote& remote() {
  // Never deleted, so no destructor at exit pulls the state from under the bus thread.
  static auto* r = new Remote;
  return *r;
}

// Gathers the matching handlers under the lock and runs them after it is released, in the order
// they were added. A handler may therefore call enable, add_handler or remove_handler itself; with
// the lock still held that would deadlock, as std::mutex is not recursive.
void press(Command command) {
  std::vector<std::shared_ptr<const std::function<void()>>> run;
  {
    auto& r = remote();
    std::lock_guard lock(r.mu);
    // Having a handler is not enough: a command that was not enabled does nothing.
    if (std::find(r.enabled.begin(), r.enabled.end(), command) == r.enabled.end()) return;
    for (const auto& h : r.held)
      if (h.command == command) run.push_back(h.handler);
  }
  for (const auto& handler : run) (*handler)();
}

// The command is a template argument because the vtable takes plain function pointers. The reply
// goes out only after the handlers have returned, so a slow one keeps the D-Bus caller waiting.
template <Command C>
int pressed(sd_bus_message* m, void*, sd_bus_error*) {
  press(C);
  return sd_bus_reply_method_return(m, "");
}

// An empty reply lets the caller's method call succeed, though nothing is done.
int ignored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

template <bool V>
int flag(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", int(V));
}

int no_texts(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append_strv(reply, nullptr);
}

int one(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "d", 1.0);
}

int position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // "x" takes 64 bits from the variable arguments; a bare 0 would be passed as an int.
  return sd_bus_message_append(reply, "x", int64_t(0));
}

int identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const auto& e = remote().entry;
  return sd_bus_message_append(reply, "s", e ? e->title.c_str() : "");
}

int rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const auto& e = remote().entry;
  return sd_bus_message_append(reply, "d", e ? e->rate : 1.0);
}

int status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", remote().state == PlaybackState::playing ? "Playing" : "Stopped");
}

// The 3 counts the dictionary's entries, each a key, the variant's type and its value, and the 1
// counts the artists; both must change with the list. The track id is the same for every entry, so
// clients can tell a new one only by its title or artist.
int metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const auto& e = remote().entry;
  const char* artist[] = {e ? e->artist.c_str() : "", nullptr};
  return sd_bus_message_append(reply, "a{sv}", 3, "mpris:trackid", "o", "/app/velk/voice", "xesam:title", "s",
                               e ? e->title.c_str() : "", "xesam:artist", "as", 1, artist[0]);
}

// sd-bus keeps a pointer to the table and does not copy it, so it must outlive the slots.
const sd_bus_vtable kRootTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("CanQuit", "b", flag<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", flag<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", flag<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Identity", "s", identity, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", no_texts, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", no_texts, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The properties marked EMITS_CHANGE are the ones show and set_state announce; sd-bus refuses to
// announce a property without such a flag.
const sd_bus_vtable kPlayerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("PlayPause", "", "", pressed<Command::toggle_play_pause>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", pressed<Command::pause>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", pressed<Command::stop>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Next", "", "", pressed<Command::next_track>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Play", "", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("PlaybackStatus", "s", status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Rate", "d", rate, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Metadata", "a{sv}", metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Volume", "d", one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Position", "x", position, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", flag<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoPrevious", "b", flag<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", flag<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", flag<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", flag<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", flag<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The loop's thread: the player shown as the entry says.
void show(sd_bus* bus, std::optional<Entry> entry) {
  auto& r = remote();
  // Stored before any signal is sent, because emitting a change calls the getters above, which
  // read `entry`.
  r.entry = std::move(entry);
  if (!r.entry) {
    if (r.root == nullptr) return;
    (void)sd_bus_release_name(bus, kName);
    // Unref takes the object off the bus and returns null, which also clears the mark.
    r.root = sd_bus_slot_unref(r.root);
    r.player = sd_bus_slot_unref(r.player);
    return;
  }
  // Already shown: the name and objects stay, and clients are only told of the new values.
  if (r.root != nullptr) {
    (void)sd_bus_emit_properties_changed(bus, kPath, kRoot, "Identity", nullptr);
    (void)sd_bus_emit_properties_changed(bus, kPath, kPlayer, "Metadata", "Rate", nullptr);
    return;
  }
  if (sd_bus_add_object_vtable(bus, &r.root, kPath, kRoot, kRootTable, nullptr) < 0) return;
  if (sd_bus_add_object_vtable(bus, &r.player, kPath, kPlayer, kPlayerTable, nullptr) < 0) {
    r.root = sd_bus_slot_unref(r.root);
    return;
  }
  // The name comes last, so a client that sees it appear finds both interfaces in place. With
  // flags 0 the request fails when another process owns the name; both objects are then withdrawn,
  // and the next entry set tries again from the start.
  if (sd_bus_request_name(bus, kName, 0) < 0) {
    r.root = sd_bus_slot_unref(r.root);
    r.player = sd_bus_slot_unref(r.player);
  }
}

void set_state(sd_bus* bus, PlaybackState state) {
  auto& r = remote();
  // Kept even while nothing is shown, so a player that appears later reports the right status.
  r.state = state;
  if (r.root != nullptr) (void)sd_bus_emit_properties_changed(bus, kPath, kPlayer, "PlaybackStatus", nullptr);
}

}  // namespace

void enable(Command command) {
  auto& r = remote();
  std::lock_guard lock(r.mu);
  // Enabling a command twice leaves one record of it.
  if (std::find(r.enabled.begin(), r.enabled.end(), command) == r.enabled.end()) r.enabled.push_back(command);
}

Token add_handler(Command command, std::function<void()> handler) {
  auto& r = remote();
  std::lock_guard lock(r.mu);
  const Token token = r.next++;
  r.held.push_back({command, token, std::make_shared<const std::function<void()>>(std::move(handler))});
  return token;
}

// Command and token must both match; otherwise nothing is removed. A press that has already
// gathered its handlers may still run this one after the call returns.
void remove_handler(Command command, Token token) {
  auto& r = remote();
  std::lock_guard lock(r.mu);
  std::erase_if(r.held, [&](const HeldHandler& h) { return h.command == command && h.token == token; });
}

void set_entry(std::optional<Entry> entry) {
  auto& r = remote();
  if (!r.bus.ensure("velk-remote")) return;
  // `mutable` lets the captured entry be moved on into show; in a const lambda the move would
  // quietly become a copy.
  r.bus.post([entry = std::move(entry)](sd_bus* bus) mutable { show(bus, std::move(entry)); });
}

void set_playback_state(PlaybackState state) {
  auto& r = remote();
  if (!r.bus.ensure("velk-remote")) return;
  r.bus.post([state](sd_bus* bus) { set_state(bus, state); });
}

}  // namespace platform::remote
