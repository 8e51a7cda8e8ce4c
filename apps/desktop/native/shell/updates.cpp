/*
 * Drives an update from the check to the restart. check_command() fetches a newer release into the
 * ready slot of shell::Updates, and install_command() or install_on_quit() takes it out and swaps
 * it in for the running bundle. The slot is guarded by the state's `mu`, while its `check` mutex
 * keeps whole checks apart. place() decides whether updates are kept at all and whether one may go
 * in at exit. After an install by command, a small shell waits for this process to end and starts
 * the program again.
 */
#include "shell/updates.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/programs.h"
#include "platform/app_bundle.h"
#include "shell/states.h"
#include "shell/update_archive.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/spawn_lock.h"
#include "util/text.h"
#include "util/tree.h"

extern char** environ;

namespace updates {
namespace fs = std::filesystem;
using velk::Err;
using velk::Result;

namespace {

void log_line(const std::string& line) { velk::log("updates", "{}", line); }

// Empties the slot in the same locked step that reads it, so two installers cannot get the same
// update. A caller whose install fails has to put it back if it should stay on offer.
std::optional<updater::Ready> take(shell::Updates& state) {
  std::lock_guard lock(state.mu);
  return std::exchange(state.ready, std::nullopt);
}

// The running program relative to its bundle: what a new bundle must hold.
Result<fs::path> program_in(const fs::path& bundle) {
  auto exe = platform::running_executable();
  if (!exe) return Err{"Velk cannot tell where it runs from"};
  // Works on the path text without touching the disk: /Apps/X.app/Contents/MacOS/x against
  // /Apps/X.app gives Contents/MacOS/x. A program outside the bundle gives a path starting with
  // "..", and an absolute path against a relative one gives an empty path.
  fs::path rel = exe->lexically_relative(bundle);
  if (rel.empty() || *rel.begin() == "..") return Err{"Velk is not running from its bundle"};
  return rel;
}

}  // namespace

std::string_view word(Place place) {
  switch (place) {
    case Place::Here: return "here";
    case Place::Asks: return "asks";
    case Place::Elsewhere: return "elsewhere";
  }
  return "elsewhere";
}

std::optional<fs::path> bundle() {
  auto exe = platform::running_executable();
  if (!exe) return std::nullopt;
  return platform::bundle_of(*exe);
}

Place place() {
  const auto b = bundle();
  if (!b) return Place::Elsewhere;
  const std::string text = velk::text::utf8_lossy(b->native());
  // Mounted volumes and the temporary path from which macOS runs a translocated app are not
  // lasting homes, so a bundle there is not replaced. The first test needs the prefix, the second
  // matches anywhere in the path.
  if (text.rfind("/Volumes/", 0) == 0 || text.find("/AppTranslocation/") != std::string::npos) return Place::Elsewhere;
  const fs::path parent = b->parent_path();
  // The root is its own parent, so a path with no real folder above it stops here.
  if (parent.empty() || parent == *b) return Place::Elsewhere;
  const auto writable = [](const fs::path& p) {
    // A zero byte would cut c_str() short, and access() would then answer for a different path.
    return p.native().find('\0') == std::string::npos && ::access(p.c_str(), W_OK) == 0;
  };
  // The parent counts too, because the new bundle is unpacked beside the old one and the swap
  // renames entries there.
  if (!writable(parent) || !writable(*b)) return Place::Asks;
  return Place::Here;
}

// `ready` stays null when the slot is empty. Notes or a date that the feed left out also become
// null, so the three keys of a ready release are present either way.
tk::Json news(tk::App& app, Place place) {
  const std::string& running = app.context().version;
  auto parsed = velk::SemVer::parse(running);
  tk::Json ready = nullptr;
  if (auto state = app.state<shell::Updates>()) {
    std::lock_guard lock(state->mu);
    if (state->ready) {
      const auto& r = state->ready->release;
      const auto date = r.manifest.find("pub_date");
      ready = tk::Json{{"version", r.version},
                       {"notes", r.notes ? tk::Json(*r.notes) : tk::Json(nullptr)},
                       {"date", date != r.manifest.end() && date->is_string() ? *date : tk::Json(nullptr)}};
    }
  }
  return tk::Json{{"current", parsed.ok() ? parsed.value().to_string() : running},
                  {"ready", std::move(ready)},
                  {"place", std::string(word(place))}};
}

Result<void> install_ready(const updater::Ready& ready) {
  const auto b = bundle();
  if (!b) return Err{"Velk is not running from an app bundle, so it cannot be replaced"};
  VELK_TRY_ASSIGN(const auto program, program_in(*b));
  return updater::install(ready.archive, *b, program, updater::configured_feed());
}

Result<tk::Response> check_command(tk::App& app) {
  auto state = app.state<shell::Updates>();
  if (!state) return Err{"the update state is not there"};
  // Held until the answer, on every path: checks go one at a time. A check
  // runs on the blocking pool, so one waiting its turn here (or a download
  // that takes minutes) holds a pool thread, never a task worker.
  std::lock_guard one_at_a_time(state->check);

  VELK_TRY_ASSIGN(const auto made, updater::make(app.context().version));
  VELK_TRY_ASSIGN(auto found, updater::check(made));
  const Place here = place();
  const auto b = bundle();

  // Nothing newer on offer, or no bundle to replace: an archive kept from an earlier check is
  // dropped, so the slot does not offer it any longer.
  if (!found || here == Place::Elsewhere || !b) {
    std::lock_guard lock(state->mu);
    state->ready.reset();
  } else {
    bool same = false;
    {
      std::lock_guard lock(state->mu);
      // An archive already held for this version is not fetched again. The lock ends with this
      // block, so the slot stays open to others during a long download.
      same = state->ready && state->ready->release.version == found->version;
    }
    if (!same) {
      VELK_TRY_ASSIGN(const auto program, program_in(*b));
      VELK_TRY_ASSIGN(auto archive, updater::download(made, *found, program));
      std::lock_guard lock(state->mu);
      state->ready = updater::Ready{std::move(*found), std::move(archive)};
    }
  }
  return tk::Response(news(app, here));
}

Result<tk::Response> install_command(tk::App& app) {
  auto state = app.state<shell::Updates>();
  auto ready = state ? take(*state) : std::nullopt;
  if (!ready) return Err{"no update is ready"};
  const std::string version = ready->release.version;
  auto installed = install_ready(*ready);
  if (!installed.ok()) {
    std::lock_guard lock(state->mu);
    // Back into the slot, so a failed install can be tried again without another download.
    state->ready = std::move(ready);
    return Err{installed.error()};
  }
  log_line(fmt::format("Velk {} is in place; opening it", version));
  // The shell has to start before the exit, since it watches this process id. By now the slot is
  // empty, so an install at quit finds nothing to repeat.
  reopen_after_quit();
  app.exit(0);
  return tk::Response(tk::Json(nullptr));
}

void install_on_quit(tk::App& app) { install_on_quit(app, kQuitWait, install_ready); }

// Runs the installer on its own thread, so that a slow one holds up the exit for `limit` at most.
// The Channel carries the result back, and its `ended` flag is set even when the installer throws.
void install_on_quit(tk::App& app, std::chrono::milliseconds limit, Installer installer) {
  auto state = app.state<shell::Updates>();
  if (!state) return;
  auto ready = take(*state);
  if (!ready) return;
  if (place() != Place::Here) return;  // never where an administrator would be asked
  const std::string version = ready->release.version;

  // The installer may outlive this wait; it owns its side of the channel.
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<void>> result;
    bool ended = false;
  };
  auto channel = std::make_shared<Channel>();
  try {
    // The thread is detached and may outlast this call, so it owns the installer, the update and a
    // share of the channel, with no reference to this stack frame. The outer catch handles a
    // thread that could not be started.
    std::thread([channel, installer = std::move(installer),
                 ready = std::make_shared<updater::Ready>(std::move(*ready))] {
      std::optional<Result<void>> result;
      try {
        result = installer(*ready);
      } catch (...) {
        // Ended without a result.
      }
      std::lock_guard lock(channel->mu);
      channel->result = std::move(result);
      channel->ended = true;
      channel->cv.notify_all();
    }).detach();
  } catch (...) {
    log_line(fmt::format("Velk {} could not go in: {}", version, velk::current_exception_text().value_or("")));
    return;
  }

  std::unique_lock lock(channel->mu);
  // The predicate covers an installer that finished before the wait began, as well as spurious
  // wakeups. The lock is held again afterwards, so `result` can be read below.
  app.clock()->wait_for(lock, channel->cv, limit, [&] { return channel->ended; });
  if (channel->result && channel->result->ok()) {
    log_line(fmt::format("Velk {} is in place for next time", version));
  } else if (channel->result) {
    log_line(fmt::format("Velk {} could not go in: {}", version, channel->result->error()));
  } else {
    log_line(fmt::format("Velk {} took too long to go in; quitting without it", version));
  }
}

Result<pid_t> start_reopen(pid_t pid, const fs::path& program) {
  if (!program.is_absolute())
    return Err{fmt::format("{} is not an absolute path", velk::text::utf8_lossy(program.native()))};
  const std::string sh = actions::programs::sh();
  // Here the new program itself is started again. The process id and the
  // program's path go in as arguments, never into the text.
  const std::string script =
      "i=0; while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 300 ]; do sleep 0.1; i=$((i+1)); done; exec \"$2\"";
  // After the script, "sh" becomes $0, the process id $1 and the program $2. The loop probes the
  // process with signal 0 every 0.1 s for up to 300 rounds, about 30 seconds, then starts the
  // program either way.
  std::vector<std::string> args = {sh, "-c", script, "sh", std::to_string(pid), program.native()};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
  // done. The null after them marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Its own group, no signal blocked or ignored the way this process has them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child the leader of a new group, so a signal sent to this process's group does
  // not reach the waiting shell.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The standard streams only: nothing else of this process (the page
  // server's socket above all) may live on in the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  int rc = 0;
  {
    std::shared_lock no_runnable_writes(velk::spawn_lock());  // see util/spawn_lock.h
    rc = ::posix_spawn(&child, sh.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno. Success means that the shell
  // started; whether the program opens later is not known here.
  if (rc != 0) return Err{velk::errno_text(rc)};
  return child;
}

void reopen_after_quit() {
  const auto b = bundle();
  if (!b) return;
  // The same path now holds the new program: the bundle was swapped under it.
  const auto exe = platform::running_executable();
  if (!exe) return;
  auto started = start_reopen(::getpid(), *exe);
  if (!started.ok()) log_line(fmt::format("could not reopen Velk: {}", started.error()));
}

void tidy_after_launch() {
  if (const auto b = bundle()) updater::remove_stale_staging(*b);
}

}  // namespace updates
