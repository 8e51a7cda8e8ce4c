#pragma once
// Where the outside programs live on a Mac, in one place. Tests can point any
// of them elsewhere (a stub script) with override_path. Off the Mac, mdfind
// is the stand-in search built with the program (velk-mdfind).
#include <string>

namespace actions::programs {

std::string osascript();
std::string open();
std::string mdfind();
std::string shortcuts();
std::string screencapture();
std::string sw_vers();
std::string ps();
std::string caffeinate();
std::string pmset();
std::string network_quality();
std::string defaults();
std::string afconvert();
std::string afinfo();
std::string sips();
std::string textutil();
std::string pbs();
std::string sh();

// Makes the function called `name` (e.g. "network_quality") answer `path`
// until reset_overrides. Throws std::invalid_argument for an unknown name.
void override_path(const std::string& name, const std::string& path);
void reset_overrides();

}  // namespace actions::programs
