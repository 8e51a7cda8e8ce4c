#pragma once
// How the files commands take paths and names apart. These follow what the
// commands answer, not std::filesystem: a hidden name with one dot has no
// extension, a name ending in a dot has an empty one, and "x/y/" has the
// last component "y".
#include <optional>
#include <string>
#include <string_view>

namespace files::names {

// The last component of a path, as bytes: the part after its last "/", with
// trailing slashes ignored; nothing for "", "/" or "//".
std::optional<std::string_view> last_component(std::string_view path);

// The folder that holds the last component ("/" for "/a"); nothing when the
// path has no last component or no folder ("a").
std::optional<std::string> parent(std::string_view path);

// A name split at its last dot. A name without a dot, or whose only dot is
// its first character, has no extension and is all stem.
struct Split {
  std::string_view stem;
  std::optional<std::string_view> ext;
};
Split split(std::string_view name);

// A path made safe to hand to a program as an argument: one beginning with
// "-" gets "./" in front, so it cannot be read as an option.
std::string argument(std::string_view path);

}  // namespace files::names
