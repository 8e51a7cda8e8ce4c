#pragma once
// Path texts, worked on as texts (POSIX rules, as a script's path module
// does them), and the app's well-known folders.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tk {
class App;
}

namespace tk::ops::paths {

bool is_absolute(std::string_view path);
// "." and ".." resolved and repeated "/" folded; a trailing "/" is kept;
// "" is ".".
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// The parts from the right until one is absolute, against `cwd`; no trailing "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// The last part; `ext` is cut off its end unless it is the whole name.
std::string basename(std::string_view path, std::string_view ext = {});
std::string dirname(std::string_view path);
// From the last "." of the base name, unless that "." begins it.
std::string extname(std::string_view path);

// A folder by the name pages use ("AppData", "Home", "Download", …), laid out
// as on a Mac under HOME.
velk::Result<std::string> directory(const App& app, std::string_view name);
// The names `directory` knows.
const std::vector<std::string_view>& directory_names();

}  // namespace tk::ops::paths
