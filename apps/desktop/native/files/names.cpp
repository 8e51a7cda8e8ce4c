/*
 * Takes paths and names apart purely as bytes, without looking at the disk. last_component() and
 * split() return views into the caller's string, which must outlive them, while parent() and
 * argument() return copies.
 */
#include "files/names.h"

namespace files::names {

std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!last_component(path)) return std::nullopt;
  const size_t slash = path.rfind('/');
  // A bare name such as "a" has no folder; it isn't taken as the current one. Below, "x//y" gives
  // "x".
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view folder = path.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::string("/");
  return std::string(folder);
}

Split split(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string argument(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace files::names
