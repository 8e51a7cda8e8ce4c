// The media keys on Linux: every MPRIS player on the session bus is asked to
// play or pause, skip or go back. With no bus or no player the key is still
// pressed, as on a Mac where no app listens. The lock chord locks the session
// through logind.
#include "platform/system_events.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr int64_t kPressed = 0x0a;
constexpr uint64_t kListTimeoutUs = 500'000;

const char* method_of(int64_t key) {
  switch (key) {
    case 16: return "PlayPause";
    case 17: return "Next";
    case 18: return "Previous";
    default: return nullptr;
  }
}

// Sends `method` to every player without waiting for their answers.
void ask_players(sd_bus* bus, const char* method) {
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", &error, &reply, "");
  sd_bus_error_free(&error);
  if (r < 0) return;
  char** names = nullptr;
  if (sd_bus_message_read_strv(reply, &names) >= 0 && names != nullptr) {
    for (char** name = names; *name != nullptr; ++name) {
      if (std::strncmp(*name, "org.mpris.MediaPlayer2.", 23) == 0) {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, *name, "/org/mpris/MediaPlayer2",
                                           "org.mpris.MediaPlayer2.Player", method) >= 0) {
          (void)sd_bus_message_set_expect_reply(call, 0);
          (void)sd_bus_send(bus, call, nullptr);
          sd_bus_message_unref(call);
        }
      }
      std::free(*name);
    }
    std::free(names);
  }
  sd_bus_message_unref(reply);
}

}  // namespace

bool post_system_event(const SystemEvent& event) {
  // Key-down events of the auxiliary control buttons act; the rest are taken.
  if (event.subtype != 8 || ((event.data1 >> 8) & 0xff) != kPressed) return true;
  const char* method = method_of((event.data1 >> 16) & 0xffff);
  if (method == nullptr) return true;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return true;
  (void)sd_bus_set_method_call_timeout(bus, kListTimeoutUs);
  ask_players(bus, method);
  sd_bus_flush_close_unref(bus);
  return true;
}

bool post_lock_chord() {
  // What the chord does on a Mac, logind does here: lock this session.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error{};
  const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                   "org.freedesktop.login1.Session", "Lock", &error, nullptr, "");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace platform
