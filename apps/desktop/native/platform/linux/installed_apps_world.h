#pragma once
// The in-memory list of installed applications, which the stand-in's
// controls fill. Linux installs no Mac application: it starts empty.
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform::world {

struct InstalledApps {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> urls;  // bundle identifier -> location
};

// Never destroyed: threads still running at exit may ask.
InstalledApps& installed_apps();

}  // namespace platform::world
