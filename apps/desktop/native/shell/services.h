#pragma once
// The three Services-menu entries: "Ask Velk", "Read Aloud with Velk" and
// "Ask Velk About This File". Each turns the selection into a request that
// waits in PendingServices (at most 8; a ninth drops the oldest) until the
// main page takes it with `services_take` on `velkos://service`.
#include <optional>
#include <string>
#include <string_view>

#include "platform/pasteboard.h"
#include "shell/states.h"
#include "toolkit/app.h"

namespace services {

using shell::ServiceRequest;

inline constexpr size_t kMaxWaiting = 8;
// A text request keeps at most this many characters (scalar values).
inline constexpr size_t kMaxTextLength = 200000;

// The pasteboard's string trimmed of white space and cut to 200,000
// characters; nothing when there is none or only white space.
std::optional<std::string> text_of(const platform::Pasteboard& pb);

// The path a handed file's address names: only "file:" addresses whose host
// is empty or "localhost", with a path that decodes to valid UTF-8 without
// NUL; nothing otherwise.
std::optional<std::string> file_path(std::string_view address);

// What AppKit calls for each entry (main thread).
struct Provider {
  static void ask_velk(const platform::Pasteboard& pb);
  static void read_with_velk(const platform::Pasteboard& pb);
  static void hand_to_velk(const platform::Pasteboard& pb);
};

// Queues a request and announces it to "main"; dropped before `install`.
void hand_over(ServiceRequest request);

// Keeps the handle and, on the main thread, registers the provider under
// "Velk". Only the first call does anything.
void install(tk::App& app);

// Whether the system lists the program's entries ("askVelk" or "Ask Velk" in
// what pbs dumps); nothing when pbs cannot tell.
std::optional<bool> registered();

// Command bodies.
tk::Json services_take(tk::App& app);
std::optional<bool> mac_services_registered();

}  // namespace services
