// The descriptors that quick meeting taps leave in the process: PAIRS pairs of
// start_system_tap and stop_system_tap through the command path, as the
// program wires it, on the tests' private PipeWire (tests/support/
// pipewire-for-tests) with pw-play playing; first each call answered before
// the next is sent, then each pair sent back to back. Each build's audio
// hardware module is measured in a process of its own: a copy of this
// program in a folder of its own with that module beside it, as the program
// finds its modules. With --other, another build's module (its
// libvelk_pipewire.so) in turns with this build's.
//   bench_tap_descriptors [PAIRS] [--other MODULE] [--rounds N]   defaults 100, none, 1
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/system_tap.h"
#include "pcm_support.h"
#include "pipewire_support.h"
#include "support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t spawn(std::vector<std::string> argv, int out = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shown(const pipewire_support::Descriptors& before, const pipewire_support::Descriptors& after) {
  char line[96];
  std::snprintf(line, sizeof line, "%zu -> %zu (eventfds %zu -> %zu)", before.open, after.open, before.eventfds,
                after.eventfds);
  return line;
}

// The child's part: the pairs, and one line "ONE_BY_ONE|BACK_TO_BACK" in
// `result` (the tap's own lines go to standard output).
int measure(int pairs, const char* result) {
  auto shell = testing_support::make_shell_app();
  auto& app = *shell.app;
  auto said = [&](const char* name, tk::Json payload) {
    auto a = testing_support::call(app, name, std::move(payload));
    if (!a.ok()) std::fprintf(stderr, "%s: %s\n", name, a.error().c_str());
    return a.ok();
  };
  const tk::Json rate = {{"sampleRate", 16000}};
  // A tap that ran: the connection, its threads and what the graph makes on
  // first use are there from now on.
  if (!said("start_system_tap", rate)) return 1;
  std::this_thread::sleep_for(1s);
  if (!said("stop_system_tap", tk::Json::object())) return 1;
  std::string out;
  for (const bool back_to_back : {false, true}) {
    const auto before = pipewire_support::descriptors();
    for (int pair = 0; pair < pairs; ++pair) {
      if (back_to_back) {
        auto start = testing_support::start_call(app, "start_system_tap", rate);
        auto stop = testing_support::start_call(app, "stop_system_tap");
        const auto stopped = testing_support::await_call(app, std::move(stop));
        const auto started = testing_support::await_call(app, std::move(start));
        if (!stopped.ok() || !started.ok()) return 1;
      } else if (!said("start_system_tap", rate) || !said("stop_system_tap", tk::Json::object())) {
        return 1;
      }
    }
    // What the daemon still sends about the streams gone is read meanwhile.
    const auto after = pipewire_support::back_to(before, 2s);
    out += (back_to_back ? "|" : "") + shown(before, after);
  }
  audio::stop_tap(app);
  std::ofstream(result) << out << "\n";
  return 0;
}

// This program copied into `folder` with `module` beside it, run there.
std::optional<std::string> run_with(const fs::path& folder, const fs::path& module, int pairs) {
  std::error_code error;
  fs::copy_file("/proc/self/exe", folder / "bench_tap_descriptors", error);
  if (!error) fs::permissions(folder / "bench_tap_descriptors", fs::perms::owner_all, error);
  if (!error) fs::copy_file(module, folder / "libvelk_pipewire.so", error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", module.c_str(), error.message().c_str());
    return std::nullopt;
  }
  const fs::path result = folder / "result";
  FILE* quiet = std::fopen("/dev/null", "w");
  if (!quiet) return std::nullopt;
  const int status =
      wait_for(spawn({(folder / "bench_tap_descriptors").string(), "--measure", std::to_string(pairs), result.string()},
                     ::fileno(quiet)));
  std::fclose(quiet);
  std::string line;
  std::getline(std::ifstream(result), line);
  if (status != 0 || line.empty()) return std::nullopt;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 100, rounds = 1;
  std::optional<fs::path> other;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--measure" && i + 2 < argc) {
      pipewire_support::use_fixture();
      return measure(std::max(1, std::atoi(argv[i + 1])), argv[i + 2]);
    }
    if (arg == "--other" && i + 1 < argc)
      other = fs::absolute(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      pairs = std::max(1, std::atoi(argv[i]));
  }
  const fs::path own = fs::read_symlink("/proc/self/exe").parent_path() / "libvelk_pipewire.so";
  // The children's home, none of the person's own.
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    ::unsetenv(variable);
  const pipewire_support::BenchDaemon daemon("velk-tap-descriptors-");
  if (!daemon.problem().empty()) {
    std::fprintf(stderr, "%s\n", daemon.problem().c_str());
    return 1;
  }
  const fs::path& scratch = daemon.folder();
  ::setenv("HOME", scratch.c_str(), 1);
  ::setenv("VELK_TEST_PIPEWIRE", daemon.state().c_str(), 1);
  pcm_support::write_sine(scratch / "sine.wav", 0.25, 3600);
  const pid_t player = spawn({"pw-play", (scratch / "sine.wav").string()});
  std::vector<std::pair<std::string, fs::path>> modules = {{"this build", own}};
  if (other) modules.emplace_back("other", *other);
  std::printf("%d quick pairs of start_system_tap and stop_system_tap: the process's descriptors before -> after\n",
              pairs);
  for (const auto& [name, module] : modules) std::printf("  %-10s %s\n", name.c_str(), module.c_str());
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t m = 0; m < modules.size(); ++m) {
      double load[3] = {};
      ::getloadavg(load, 3);
      const fs::path folder = scratch / ("run-" + std::to_string(round) + "-" + std::to_string(m));
      fs::create_directory(folder);
      const auto line = run_with(folder, modules[m].second, pairs);
      if (!line) {
        std::fprintf(stderr, "%s: the run failed\n", modules[m].first.c_str());
        status = 1;
        continue;
      }
      const auto bar = line->find('|');
      std::printf("  %-10s (load %.1f) answered one by one: %s; sent back to back: %s\n", modules[m].first.c_str(),
                  load[0], line->substr(0, bar).c_str(), bar == std::string::npos ? "" : line->substr(bar + 1).c_str());
    }
  }
  if (player > 0) {
    ::kill(player, SIGTERM);
    wait_for(player);
  }
  return status;
}
