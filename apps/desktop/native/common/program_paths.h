#pragma once
// Paths put in place of the programs' own, which only the test controls in
// stand_in/programs.h set; the program leaves them empty.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace actions::programs {

struct PathOverrides {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> paths;
};

// Never destroyed: threads still running at exit may look paths up.
PathOverrides& path_overrides();
// Whether a function of programs.h is called `name`.
bool known_program(std::string_view name);

}  // namespace actions::programs
