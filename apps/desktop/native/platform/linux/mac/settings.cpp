// pmset displaysleepnow: `xset dpms force off`. osascript: the volume
// statements (pactl, on the default output) and the appearance script
// (GNOME's color-scheme through gsettings); any other script is refused.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/mac/mac.h"
#include "platform/mac_scripts.h"

namespace velk_mac {
namespace {

namespace scripts = platform::mac_scripts;

// Turns the accepted pmset and osascript calls into runs of xset, gsettings and pactl. osascript
// first matches its arguments against the known scripts, then hands over to appearance or goes
// through the volume statements; a tool that fails ends the call through fail, with status 1.
int fail(const char* sentence) {
  std::fprintf(stderr, "%s\n", sentence);
  return 1;
}

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

int appearance(const std::string& wanted) {
  // Anything but "on" and "toggle" means light.
  bool dark = wanted == "on";
  if (wanted == "toggle") {
    std::string now;
    if (run_tool("gsettings", {"get", kSchema, kKey}, &now) != 0)
      return fail("osascript: the appearance could not be read.");
    // gsettings prints a string in single quotes with a newline after it, hence the quote in the
    // prefix and no comparison of the whole.
    dark = !now.starts_with("'prefer-dark'");  // the other way round
  }
  if (run_tool("gsettings", {"set", kSchema, kKey, dark ? "prefer-dark" : "default"}) != 0)
    return fail("osascript: the appearance could not be set.");
  // The new state, printed only once it has been set.
  std::printf("%s\n", dark ? "true" : "false");
  return 0;
}

}  // namespace

int pmset(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "displaysleepnow") return fail("pmset: only displaysleepnow is known here.");
  if (run_tool("xset", {"dpms", "force", "off"}) != 0) return fail("pmset: the display could not be put to sleep.");
  return 0;
}

int osascript(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (scripts::appearance_script(args)) return appearance(args[2]);
  if (!scripts::volume_script(args)) return fail("osascript: only the volume and appearance scripts run here.");
  // Statements sit at the odd places: 1, 3, 5.
  for (size_t i = 1; i < args.size(); i += 2) {
    const int level = scripts::volume_level(args[i]);
    const int muted = scripts::muted_value(args[i]);
    // A level of 0 or more is a volume, so 30 becomes "30%" and 0 is still a volume; a negative
    // one means the statement is about muting. Statements run in order, and those before a failed
    // one stay in effect.
    const int status = level >= 0
                           ? run_tool("pactl", {"set-sink-volume", "@DEFAULT_SINK@", std::to_string(level) + "%"})
                           : run_tool("pactl", {"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
    if (status != 0) return fail("osascript: the sound output could not be set.");
  }
  return 0;
}

}  // namespace velk_mac
