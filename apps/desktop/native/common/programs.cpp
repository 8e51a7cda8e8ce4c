/*
 * Answers a program's path by looking its name up first in the shared override map, under that
 * map's mutex, and then in a fixed table. The named functions at the end pass their own name as
 * the key, so a function and its table entry must stay spelled alike: a mismatch compiles and
 * yields an empty path. known_program reads only the table, so an override cannot introduce a new
 * name.
 */
#include "common/programs.h"

#include "common/program_paths.h"

#include <mutex>
#include <string_view>

namespace actions::programs {
namespace {

struct Entry {
  std::string_view name, path;
};

// The keys are the function names, not the file names: network_quality leads to networkQuality.
constexpr Entry kPrograms[] = {
    {"osascript", "/usr/bin/osascript"},
    {"open", "/usr/bin/open"},
    // Off the Mac the runner starts the program's own velk-mdfind for it.
    {"mdfind", "/usr/bin/mdfind"},
    {"shortcuts", "/usr/bin/shortcuts"},
    {"screencapture", "/usr/sbin/screencapture"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"ps", "/bin/ps"},
    {"caffeinate", "/usr/bin/caffeinate"},
    {"pmset", "/usr/bin/pmset"},
    {"network_quality", "/usr/bin/networkQuality"},
    {"defaults", "/usr/bin/defaults"},
    {"afconvert", "/usr/bin/afconvert"},
    {"afinfo", "/usr/bin/afinfo"},
    {"sips", "/usr/bin/sips"},
    {"textutil", "/usr/bin/textutil"},
    {"pbs", "/System/Library/CoreServices/pbs"},
    {"sh", "/bin/sh"},
};

std::string path_of(std::string_view name) {
  auto& o = path_overrides();
  {
    std::lock_guard lock(o.mu);
    // Copied while the lock is held, since a reset on another thread could destroy the string. The
    // map's std::less<> lets find take the string_view as it is.
    if (auto it = o.paths.find(name); it != o.paths.end()) return it->second;
  }
  for (const auto& e : kPrograms)
    if (e.name == name) return std::string(e.path);
  return {};
}

}  // namespace

PathOverrides& path_overrides() {
  // Initialised once, even when several threads make the first call together.
  static auto* o = new PathOverrides;
  return *o;
}

bool known_program(std::string_view name) {
  for (const auto& e : kPrograms)
    if (e.name == name) return true;
  return false;
}

std::string osascript() { return path_of("osascript"); }
std::string open() { return path_of("open"); }
std::string mdfind() { return path_of("mdfind"); }
std::string shortcuts() { return path_of("shortcuts"); }
std::string screencapture() { return path_of("screencapture"); }
std::string sw_vers() { return path_of("sw_vers"); }
std::string ps() { return path_of("ps"); }
std::string caffeinate() { return path_of("caffeinate"); }
std::string pmset() { return path_of("pmset"); }
std::string network_quality() { return path_of("network_quality"); }
std::string defaults() { return path_of("defaults"); }
std::string afconvert() { return path_of("afconvert"); }
std::string afinfo() { return path_of("afinfo"); }
std::string sips() { return path_of("sips"); }
std::string textutil() { return path_of("textutil"); }
std::string pbs() { return path_of("pbs"); }
std::string sh() { return path_of("sh"); }

}  // namespace actions::programs
