/*
 * Finds the app that owns a terminal device and brings it to the front. show_app lists processes
 * with ps, climbs from those on the device through their parents until one is a regular app, then
 * has osascript choose the tab or simply opens the app by its bundle identifier. front stands
 * before it: a separate ps listing must show the agent in the device's foreground, or show_app
 * isn't called and no window moves. The parsers take a listing as plain text and run nothing
 * themselves.
 */
#include "agents/terminal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "agents/approvals.h"
#include "common/programs.h"
#include "platform/run.h"
#include "platform/running_apps.h"
#include "util/text.h"

namespace {

using velk::Err;
using velk::Result;
using namespace std::chrono_literals;

constexpr std::string_view kUnknownTerminal = "Velk doesn't know which terminal that was.";
constexpr std::string_view kNotFound = "Velk couldn't find the terminal it runs in.";
constexpr size_t kWalk = 32;

// The device path comes in as an argument, so it needs no quoting inside the script. The returned
// "ok" or "none" is what ok_answer() reads.
constexpr std::string_view kTerminalTab =
    "on run argv\n"
    "  set theTty to item 1 of argv\n"
    "  tell application id \"com.apple.Terminal\"\n"
    "    repeat with w in windows\n"
    "      repeat with t in tabs of w\n"
    "        if tty of t is theTty then\n"
    "          set selected of t to true\n"
    "          set index of w to 1\n"
    "          activate\n"
    "          return \"ok\"\n"
    "        end if\n"
    "      end repeat\n"
    "    end repeat\n"
    "  end tell\n"
    "  return \"none\"\n"
    "end run";

// One level deeper than Terminal's script: a tab can hold several sessions, each with its own tty.
constexpr std::string_view kItermTab =
    "on run argv\n"
    "  set theTty to item 1 of argv\n"
    "  tell application id \"com.googlecode.iterm2\"\n"
    "    repeat with w in windows\n"
    "      repeat with t in tabs of w\n"
    "        repeat with s in sessions of t\n"
    "          if tty of s is theTty then\n"
    "            tell w to select\n"
    "            tell t to select\n"
    "            tell s to select\n"
    "            activate\n"
    "            return \"ok\"\n"
    "          end if\n"
    "        end repeat\n"
    "      end repeat\n"
    "    end repeat\n"
    "  end tell\n"
    "  return \"none\"\n"
    "end run";

constexpr std::string_view kTerminalId = "com.apple.Terminal";
constexpr std::string_view kItermId = "com.googlecode.iterm2";

// Lines without their line feed, or carriage return and line feed.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    // Only a line that ended in a line feed loses its carriage return; an unterminated last line
    // keeps it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const size_t begin = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at > begin) out.push_back(line.substr(begin, at - begin));
  }
  return out;
}

// A decimal 32-bit signed integer with an optional sign.
std::optional<int32_t> int32_of(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
  }
  if (w.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // One past INT32_MAX is let through so that "-2147483648" can still be negated; the range
    // check below refuses it without the minus. Testing at each digit also keeps v far from
    // overflowing.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;  // however many digits, leading zeros included
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool ok_answer(const actions::Ran& ran) { return ran.ok && velk::text::trim(ran.out) == "ok"; }

// Runs a tab script; true when it chose the tab, an error when osascript
// could not be run.
Result<bool> run_tab_script(std::string_view script, const std::string& device_path) {
  // What follows the script text reaches it as item 1 of argv.
  auto ran = actions::run(actions::programs::osascript(), {"-e", std::string(script), device_path}, 10s);
  if (!ran.ok()) return Err{ran.error()};
  return ok_answer(ran.value());
}

bool app_runs(std::string_view bundle) { return !platform::running_apps_with_bundle_id(bundle).empty(); }

}  // namespace

namespace agents {

ProcessTable process_table(std::string_view listing) {
  ProcessTable table;
  for (auto line : lines_of(listing)) {
    const auto words = words_of(line);
    if (words.size() < 2) continue;
    auto pid = int32_of(words[0]);
    auto parent = int32_of(words[1]);
    if (!pid || !parent) continue;
    table[*pid] = ProcessRow{*parent, words.size() > 2 ? std::string(words[2]) : std::string()};
  }
  return table;
}

// Example: 500 and 510 are on the device, 510's parent is 500, 500's is 400 and 400's is 1. The
// walk from 500 gives 500, 400; the one from 510 adds 510 and stops at 500, so the result is 500,
// 400, 510.
std::vector<int32_t> lineage(const ProcessTable& table, std::string_view device) {
  std::vector<int32_t> on_device;
  for (const auto& [pid, row] : table)
    if (row.tty == device) on_device.push_back(pid);  // the map keeps them in ascending order
  std::vector<int32_t> out;
  for (int32_t start : on_device) {
    int32_t id = start;
    for (size_t step = 0; step < kWalk; ++step) {
      // An id already listed has had its own walk, and stopping there also ends a loop of parents.
      if (id <= 1 || std::find(out.begin(), out.end(), id) != out.end()) break;
      out.push_back(id);
      auto it = table.find(id);
      // A parent absent from the listing is still returned, as it was added before this lookup.
      if (it == table.end()) break;
      id = it->second.parent;
    }
  }
  return out;
}

}  // namespace agents

namespace terminal {

std::optional<App> app_of(int32_t pid) {
  auto app = platform::running_app_with_pid(static_cast<pid_t>(pid));
  // Shells and other processes that aren't regular apps give nothing here, which lets show_app
  // climb past them.
  if (!app || app->activation_policy != 0 || app->bundle_id.value_or("").empty()) return std::nullopt;
  const std::string& id = *app->bundle_id;
  return App{id, app->name.value_or("").empty() ? id : *app->name};
}

Result<App> show_app(std::string_view device) {
  if (!agents::valid_tty(device)) return Err{std::string(kUnknownTerminal)};
  // ps prints the device without "/dev/", while the scripts compare the full path, so both forms
  // are needed.
  const std::string device_path = "/dev/" + std::string(device);

  std::optional<App> found;
  auto listing = actions::run(actions::programs::ps(), {"-axo", "pid=,ppid=,tty="}, 5s);
  // A failed ps isn't an error here: found stays empty and the scripts at the end are tried
  // instead.
  if (listing.ok() && listing.value().ok) {
    for (int32_t pid : agents::lineage(agents::process_table(listing.value().out), device))
      if ((found = app_of(pid))) break;
  }

  if (found) {
    const std::string_view script = found->bundle == kTerminalId ? kTerminalTab
                                    : found->bundle == kItermId  ? kItermTab
                                                                 : std::string_view();
    if (!script.empty()) {
      auto chose = run_tab_script(script, device_path);
      if (!chose.ok()) return Err{chose.error()};
      if (chose.value())
        return found->bundle == kTerminalId ? App{std::string(kTerminalId), "Terminal"}
                                            : App{std::string(kItermId), "iTerm2"};
    }
    // Reached by apps without a script and when the script didn't find the tab: the app comes
    // forward, with no tab chosen.
    auto opened = actions::run(actions::programs::open(), {"-b", found->bundle}, 5s);
    if (!opened.ok()) return Err{opened.error()};
    if (opened.value().ok) return *found;
    return Err{std::string(kNotFound)};
  }

  // No ancestor was an app, so each scriptable terminal is asked for the device. It must be
  // running already, since telling an app something in AppleScript would launch it.
  if (app_runs(kTerminalId)) {
    auto chose = run_tab_script(kTerminalTab, device_path);
    if (!chose.ok()) return Err{chose.error()};
    if (chose.value()) return App{std::string(kTerminalId), "Terminal"};
  }
  if (app_runs(kItermId)) {
    auto chose = run_tab_script(kItermTab, device_path);
    if (!chose.ok()) return Err{chose.error()};
    if (chose.value()) return App{std::string(kItermId), "iTerm2"};
  }
  return Err{std::string(kNotFound)};
}

}  // namespace terminal

namespace coding {

void to_json(nlohmann::ordered_json& j, const Front& f) {
  j = nlohmann::ordered_json::object();
  j["bundle"] = f.bundle;
  j["terminal"] = f.terminal;
}

// A "+" in the state marks the foreground process group. The fourth word is tested too because an
// interpreter may come first: "ttys003 S+ node /opt/bin/claude" fails on "node" and matches on
// "claude".
bool agent_in_front(std::string_view listing, std::string_view device, std::string_view agent) {
  const auto named = [&](std::string_view word) {
    const size_t slash = word.rfind('/');
    return word.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(agent);
  };
  for (auto line : lines_of(listing)) {
    const auto words = words_of(line);
    if (words.size() < 3) continue;
    if (words[0] != device || words[1].find('+') == std::string_view::npos) continue;
    if (named(words[2]) || (words.size() > 3 && named(words[3]))) return true;
  }
  return false;
}

Result<Front> front(std::string_view device, std::string_view agent) {
  // agent_in_front only compares prefixes, and an empty name would match every command, so the
  // names are fixed here.
  if (!agents::valid_tty(device) || (agent != "claude" && agent != "codex")) return Err{std::string(kUnknownTerminal)};
  // The doubled w keeps ps from cutting long command lines.
  auto listing = actions::run(actions::programs::ps(), {"-axww", "-o", "tty=,stat=,args="}, 5s);
  if (!listing.ok()) return Err{listing.error()};
  if (!listing.value().ok || !agent_in_front(listing.value().out, device, agent)) return Err{"agent-gone"};
  auto shown = terminal::show_app(device);
  if (!shown.ok()) return Err{shown.error()};
  return Front{shown.value().bundle, shown.value().name};
}

}  // namespace coding
