#pragma once
// Where the outside programs live on a Mac, in one place. Off the Mac, the
// runner starts the program's own stand-ins for some of them under these
// paths: velk-mdfind for mdfind, velk-mac for the picture, sound, opening and
// power tools (platform/run.h).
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

}  // namespace actions::programs
