#pragma once
// The assistant's voice as what is playing while she speaks: the entry shown,
// and the media keys turned into the words "pause" and "next", sent to every
// window as `velkos://voice-command`.
#include <string>

#include "toolkit/app.h"
#include "util/result.h"

namespace speaking {

inline constexpr const char* kEvent = "velkos://voice-command";

// `voice_now_playing`'s body: keeps the handle (the first one), then has the
// main thread start or stop; on the main thread that is done before it
// answers. The error is the toolkit's when the main thread takes no more work.
velk::Result<void> voice_now_playing(tk::App& app, bool on, const std::string& title, const std::string& line);

// Main thread. The handlers are added once, however often she starts.
void start(const std::string& title, const std::string& line);
void stop();

}  // namespace speaking
