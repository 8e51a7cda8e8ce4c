// The remote commands as the tests press them.
#include "platform/linux/stand_in/remote_commands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace {

using remote::Command;

// Stands in for the system's remote commands with one process-wide record behind a mutex. The
// program's calls in `remote` fill it with enabled commands, handlers, the entry and the playback
// state; the tests read it back as copies through `stand_in::remote`. A press finds the handlers
// held for its command and runs them on the caller's thread, in the order they were added.
struct HeldHandler {
  Command command;
  remote::Token token;
  std::shared_ptr<const std::function<void()>> handler;
};

struct RemoteWorld {
  std::mutex mu;
  std::vector<Command> enabled;
  std::vector<HeldHandler> held;
  // Counted across all commands, so no two handlers added between resets share a token.
  remote::Token next = 1;
  std::optional<remote::Entry> entry;
  std::optional<remote::PlaybackState> state;
  size_t entry_sets = 0;
};

RemoteWorld& remote_world() {
  static auto* w = new RemoteWorld;
  return *w;
}

}  // namespace

namespace remote {

void enable(Command command) {
  std::lock_guard lock(remote_world().mu);
  remote_world().enabled.push_back(command);
}

Token add_handler(Command command, std::function<void()> handler) {
  std::lock_guard lock(remote_world().mu);
  const Token token = remote_world().next++;
  remote_world().held.push_back({command, token, std::make_shared<const std::function<void()>>(std::move(handler))});
  return token;
}

void remove_handler(Command command, Token token) {
  std::lock_guard lock(remote_world().mu);
  // Both must match: a token given with another command removes nothing, and neither does one
  // already removed.
  std::erase_if(remote_world().held, [&](const HeldHandler& h) { return h.command == command && h.token == token; });
}

void set_entry(std::optional<Entry> entry) {
  std::lock_guard lock(remote_world().mu);
  remote_world().entry = std::move(entry);
  // Clearing counts too: setting an entry and then passing nothing makes two.
  ++remote_world().entry_sets;
}

void set_playback_state(PlaybackState state) {
  std::lock_guard lock(remote_world().mu);
  remote_world().state = state;
}

}  // namespace remote

namespace stand_in::remote {

std::vector<Command> enabled() {
  std::lock_guard lock(remote_world().mu);
  return remote_world().enabled;
}

size_t handlers(Command command) {
  std::lock_guard lock(remote_world().mu);
  return size_t(std::count_if(remote_world().held.begin(), remote_world().held.end(),
                              [&](const HeldHandler& h) { return h.command == command; }));
}

size_t handlers() {
  std::lock_guard lock(remote_world().mu);
  return remote_world().held.size();
}

std::optional<platform::remote::Entry> entry() {
  std::lock_guard lock(remote_world().mu);
  return remote_world().entry;
}

std::optional<platform::remote::PlaybackState> playback_state() {
  std::lock_guard lock(remote_world().mu);
  return remote_world().state;
}

size_t entry_sets() {
  std::lock_guard lock(remote_world().mu);
  return remote_world().entry_sets;
}

size_t press(Command command) {
  // Handlers run from this copy with the mutex released, so one may add or remove handlers, itself
  // included. The shared pointers keep a handler alive if it is removed meanwhile; it still runs
  // in this press and is counted.
  std::vector<std::shared_ptr<const std::function<void()>>> run;
  {
    std::lock_guard lock(remote_world().mu);
    for (const auto& h : remote_world().held)
      if (h.command == command) run.push_back(h.handler);
  }
  for (const auto& handler : run) (*handler)();
  return run.size();
}

void reset() {
  std::lock_guard lock(remote_world().mu);
  remote_world().enabled.clear();
  remote_world().held.clear();
  // Tokens start over, so one kept from before a reset may equal a new handler's and must not be
  // used afterwards.
  remote_world().next = 1;
  remote_world().entry.reset();
  remote_world().state.reset();
  remote_world().entry_sets = 0;
}

}  // namespace stand_in::remote

}  // namespace platform
