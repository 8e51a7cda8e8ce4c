/*
 * Adds up CPU and memory use per app, reports the state of the whole machine, and hides, shows or
 * quits apps. load runs ps, parse_ps turns the output into processes, and aggregate groups them by
 * app bundle, taking names from the running apps that load has collected. Hiding and quitting do
 * not use these figures: they find an app by name or go through the running apps, and act on its
 * pid. Nothing is remembered between calls.
 */
#include "actions/health.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_map>

#include "actions/one_decimal.h"
#include "common/arrange.h"
#include "common/programs.h"
#include "platform/run.h"
#include "platform/running_apps.h"
#include "platform/system_facts.h"
#include "util/text.h"

namespace health {

namespace {

namespace text = velk::text;
using actions::one_decimal;

// A field up to the next white space; `s` moves past it.
std::string_view next_field(std::string_view& s) {
  // Steps by whole characters, so white space beyond ASCII also ends the field and no character is
  // cut in two.
  size_t i = 0;
  while (i < s.size()) {
    const auto [c, n] = text::scalar_at(s, i);
    if (text::is_white_space(c)) break;
    i += n;
  }
  const auto f = s.substr(0, i);
  s.remove_prefix(i);
  return f;
}

// Skips white space; false when there was none.
bool skip_space(std::string_view& s) {
  // The result tells parse_ps whether a column really ended here or the line broke off.
  size_t i = 0;
  while (i < s.size()) {
    const auto [c, n] = text::scalar_at(s, i);
    if (!text::is_white_space(c)) break;
    i += n;
  }
  s.remove_prefix(i);
  return i > 0;
}

// A finite floating-point number, a decimal comma taken as a point.
std::optional<double> ps_number(std::string_view field) {
  std::string f(field);
  // from_chars reads only a point, whatever the locale, while ps may print "12,5".
  std::replace(f.begin(), f.end(), ',', '.');
  std::string_view v = f;
  // from_chars accepts no leading plus, so one is taken off.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The whole field must be used up: "1,234.5" becomes "1.234.5", stops at the second point and is
  // refused. "inf" and "nan" can be read but are not finite.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Takes decimal digits after at most one plus. A minus, a fraction or a value beyond 64 bits gives
// nothing.
std::optional<uint64_t> ps_count(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

// Each figure is finite, but a sum of them can pass the largest double, which
// JSON cannot hold (it is written as null): the sum stops there.
// A group's figures are summed in long double, whose range no count of
// doubles passes, and clamped once: clamping after each addition would make
// the sum depend on the order of its figures.
double clamped(long double sum) {
  constexpr long double kLargest = std::numeric_limits<double>::max();
  return static_cast<double>(std::clamp(sum, -kLargest, kLargest));
}

std::string last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void to_json(tk::Json& j, const AppLoad& a) {
  j = tk::Json::object();
  j["name"] = a.name;
  // Written as null when unknown, so that the key is there for every group.
  j["bundleId"] = a.bundle_id ? tk::Json(*a.bundle_id) : tk::Json(nullptr);
  j["cpu"] = a.cpu;
  j["memoryMb"] = a.memory_mb;
  j["processes"] = a.processes;
  j["app"] = a.app;
}

void to_json(tk::Json& j, const Load& l) {
  j = tk::Json::object();
  j["apps"] = tk::Json::array();
  for (const auto& a : l.apps) j["apps"].push_back(a);
  j["cores"] = l.cores;
  j["memoryGb"] = l.memory_gb;
  j["memoryPressure"] = l.memory_pressure;
  j["swapUsedMb"] = l.swap_used_mb;
  j["thermal"] = l.thermal;
  j["hoursSinceRestart"] = l.hours_since_restart;
}

// A line such as "  12.5 204800 /Applications/A.app/Contents/MacOS/A" gives 12.5 percent, 204800
// KiB and the path. The fields are cut first and converted last, and one bad field drops only its
// own line.
std::vector<Process> parse_ps(std::string_view out) {
  std::vector<Process> processes;
  while (!out.empty()) {
    const size_t lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    // The line is taken off before any of the skips below, so each pass moves on and the loop
    // ends.
    out.remove_prefix(lf == std::string_view::npos ? out.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    skip_space(line);
    const auto cpu_field = next_field(line);
    if (!skip_space(line)) continue;
    const auto rss_field = next_field(line);
    if (!skip_space(line)) continue;
    // The command is all that remains of the line, so a path with spaces stays whole.
    const auto comm = text::trim(line);
    if (comm.empty()) continue;
    const auto cpu = ps_number(cpu_field);
    const auto rss = ps_count(rss_field);
    if (!cpu || !rss) continue;
    processes.push_back({std::string(comm), *cpu, *rss});
  }
  return processes;
}

// The first ".app/" is the outermost bundle:
// "/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B" gives "/Applications/A.app".
// Helper processes inside an app thus count towards it. The 4 keeps ".app" and drops the slash.
std::optional<std::string> bundle_path(std::string_view path) {
  if (const size_t at = path.find(".app/"); at != std::string_view::npos) return std::string(path.substr(0, at + 4));
  if (path.ends_with(".app")) return std::string(path);
  return std::nullopt;
}

std::vector<AppLoad> aggregate(const std::vector<Process>& processes,
                               const std::map<std::string, RunningBundle, std::less<>>& running) {
  struct Group {
    AppLoad load;
    long double cpu = 0;
  };
  std::unordered_map<std::string, Group> groups;
  for (const auto& p : processes) {
    const auto bundle = bundle_path(p.comm);
    // Processes outside a bundle are grouped by their whole command, so equal file names in
    // different folders stay apart.
    const std::string key = bundle ? *bundle : p.comm;
    auto it = groups.find(key);
    if (it == groups.end()) {
      // Name, bundle id and kind are settled once, by the first process of the group. Later
      // processes only add to the figures.
      AppLoad g;
      if (bundle) {
        if (const auto r = running.find(*bundle); r != running.end()) {
          g.name = r->second.name;
          g.bundle_id = r->second.bundle_id;
          g.app = r->second.regular;
        } else {
          // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is
          // taken as the name.
          std::string_view name = std::string_view(*bundle).substr(bundle->rfind('/') + 1);
          while (name.ends_with(".app")) name.remove_suffix(4);
          g.name = std::string(name);
        }
      } else {
        g.name = last_component(p.comm);
      }
      it = groups.emplace(key, Group{std::move(g)}).first;
    }
    it->second.cpu += p.cpu;
    // KiB to whole MiB, rounded down for each process: 204800 / 1024 = 200.
    it->second.load.memory_mb += p.rss / 1024;
    it->second.load.processes += 1;
  }
  std::vector<AppLoad> by_cpu;
  for (auto& [key, g] : groups) {
    g.load.cpu = clamped(g.cpu);
    // Moves the loads out of the map, which must not be read after this loop.
    by_cpu.push_back(std::move(g.load));
  }
  std::stable_sort(by_cpu.begin(), by_cpu.end(), [](const AppLoad& a, const AppLoad& b) {
    // Comparing b with a puts the highest CPU first. strong_order ranks every double, which keeps
    // the order consistent as the sort requires. Equal CPU is decided by memory.
    const auto order = std::strong_order(b.cpu, a.cpu);
    if (order != 0) return order < 0;
    return a.memory_mb > b.memory_mb;
  });
  std::vector<AppLoad> result(by_cpu.begin(), by_cpu.begin() + static_cast<long>(std::min<size_t>(6, by_cpu.size())));
  // Copied from the list sorted by CPU, so the stable sort leaves groups with equal memory in CPU
  // order.
  auto by_memory = by_cpu;
  std::stable_sort(by_memory.begin(), by_memory.end(),
                   [](const AppLoad& a, const AppLoad& b) { return a.memory_mb > b.memory_mb; });
  // Adds three groups at most, so the result holds no more than nine.
  for (size_t i = 0; i < std::min<size_t>(3, by_memory.size()); ++i) {
    const auto& m = by_memory[i];
    // An AppLoad carries no path, so name and bundle id together decide whether a group is already
    // listed.
    const bool there = std::any_of(result.begin(), result.end(),
                                   [&](const AppLoad& r) { return r.name == m.name && r.bundle_id == m.bundle_id; });
    if (!there) result.push_back(m);
  }
  // Done after sorting, so the order and the choice of groups rest on the unrounded figures.
  for (auto& r : result) r.cpu = one_decimal(r.cpu);
  return result;
}

velk::Result<Load> load() {
  using namespace std::chrono_literals;
  // The "=" after each column leaves out the heading line. The order of the columns must match
  // parse_ps, with the command last because it may hold spaces.
  auto ran = actions::run(actions::programs::ps(), {"-axo", "pcpu=,rss=,comm="}, 5s);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{"macOS didn't list what is running."};
  Load l;
  static constexpr const char* kThermal[] = {"nominal", "fair", "serious", "critical"};
  const int thermal = platform::thermal_state();
  // The range check keeps the index inside the table. Values outside it count as "nominal".
  l.thermal = thermal >= 1 && thermal <= 3 ? kThermal[thermal] : "nominal";
  const auto processes = parse_ps(ran.value().out);
  std::map<std::string, RunningBundle, std::less<>> running;
  for (const auto& app : platform::running_apps()) {
    // An app without a bundle path cannot be matched to a line of ps, and one without a name has
    // nothing to show.
    if (!app.bundle_path || !app.name) continue;
    // Policy 0 is a regular app, one that appears in the Dock. The key has the same form as the
    // result of bundle_path, on which the lookup in aggregate depends.
    running[*app.bundle_path] = {*app.name, app.bundle_id, app.activation_policy == 0};
  }
  l.apps = aggregate(processes, running);
  l.cores = platform::active_processor_count();
  l.memory_gb = one_decimal(static_cast<double>(platform::physical_memory_bytes()) / double(uint64_t{1} << 30));
  const auto pressure = platform::memory_pressure_level();
  // Values other than 2 and 4 count as "normal".
  l.memory_pressure = pressure == 2 ? "warning" : pressure == 4 ? "critical" : "normal";
  // Bytes to MiB. An unknown figure is reported as 0.
  l.swap_used_mb = platform::swap_used_bytes().value_or(0) >> 20;
  if (const auto boot = platform::boot_time_seconds()) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The outer max gives 0 when the clock stands before the boot time. Otherwise 9000 seconds
    // give 9000 / 3600 = 2.5 hours. An unknown boot time also leaves the figure at 0.
    const int64_t since = std::max<int64_t>(0, std::max<int64_t>(0, now) - *boot);
    l.hours_since_restart = one_decimal(static_cast<double>(since) / 3600);
  }
  return l;
}

velk::Result<std::string> hide_app(std::string name) {
  auto found = arrange::app_named(name);
  if (!found) return velk::Err{found.error()};
  const auto& [app, shown] = found.value();
  // Compares pids after the lookup, so it holds for whatever name led to this program.
  if (app.pid == platform::own_pid()) return velk::Err{"That's Velk herself."};
  if (!platform::hide_app(app.pid)) return velk::Err{shown + " didn't hide."};
  return "Hid " + shown + ".";
}

// Keeps the named app, or the frontmost one when the name is missing or blank. A name that is not
// found ends the call before anything is hidden.
velk::Result<std::vector<std::string>> hide_others(std::optional<std::string> keep) {
  std::optional<pid_t> kept;
  if (keep && !text::trim(*keep).empty()) {
    auto found = arrange::app_named(text::trim(*keep));
    if (!found) return velk::Err{found.error()};
    kept = found.value().app.pid;
  } else if (const auto front = platform::frontmost_app()) {
    kept = front->pid;
  }
  const pid_t own = platform::own_pid();
  std::vector<std::string> hidden;
  for (const auto& app : platform::running_apps()) {
    // With no app to keep, `kept` is empty and equals no pid, so only this program is spared among
    // the regular apps in view.
    if (app.activation_policy != 0 || app.pid == kept || app.pid == own || app.hidden) continue;
    // The answer lists only apps that took the request and have a name.
    if (platform::hide_app(app.pid) && app.name) hidden.push_back(*app.name);
  }
  return hidden;
}

velk::Result<std::string> quit(std::string name) {
  auto found = arrange::app_named(name);
  if (!found) return velk::Err{found.error()};
  const auto& [app, shown] = found.value();
  if (app.pid == platform::own_pid()) return velk::Err{"That's Velk herself: quit her from the menu bar."};
  // Checked by bundle id, because the shown name may differ with the system's language.
  if (app.bundle_id == "com.apple.finder") return velk::Err{"Finder stays open: it is the desktop itself."};
  // This only asks. The app may still stay open, for example when the user cancels its question
  // about saving.
  if (!platform::terminate_app(app.pid)) return velk::Err{shown + " didn't take the request to quit."};
  return "Asked " + shown + " to quit; it saves or asks about unsaved work itself.";
}

std::vector<std::string> show_all() {
  const pid_t own = platform::own_pid();
  std::vector<std::string> shown;
  for (const auto& app : platform::running_apps()) {
    // Passes over regular apps that are already in view, so the answer names only those that this
    // call brought back.
    if (app.activation_policy != 0 || !app.hidden || app.pid == own) continue;
    if (platform::unhide_app(app.pid) && app.name) shown.push_back(*app.name);
  }
  return shown;
}

}  // namespace health
