#pragma once
// Updates: when to check the feed, when to download, where the app lives,
// what the pages are told, and when and how a downloaded update goes in.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "shell/updater.h"
#include "toolkit/app.h"
#include "util/result.h"

namespace updates {

enum class Place { Here, Asks, Elsewhere };
std::string_view word(Place place);  // "here", "asks", "elsewhere"

// How long the exit waits for an update to go in.
inline constexpr std::chrono::seconds kQuitWait{30};

// The app bundle the program runs from, or nothing.
std::optional<std::filesystem::path> bundle();
Place place();

// The answer of `update_check` for this place, from the ready slot.
tk::Json news(tk::App& app, Place place);

// Puts a ready update in place of the running bundle.
velk::Result<void> install_ready(const updater::Ready& ready);

// The commands.
velk::Result<tk::Response> check_command(tk::App& app);
velk::Result<tk::Response> install_command(tk::App& app);

// At exit: a downloaded update goes in when the app's place is "here",
// waited for at most `limit`; one log line says how it went.
using Installer = std::function<velk::Result<void>(const updater::Ready&)>;
void install_on_quit(tk::App& app);
void install_on_quit(tk::App& app, std::chrono::milliseconds limit, Installer installer);

// Starts the shell that starts `program` (an absolute path) once process
// `pid` is gone; answers the shell's process id. It is not waited for.
velk::Result<pid_t> start_reopen(pid_t pid, const std::filesystem::path& program);
// The same for this process and the program in its bundle; failures are
// logged.
void reopen_after_quit();

// At launch: removes what installs cut short left beside the bundle.
void tidy_after_launch();

}  // namespace updates
