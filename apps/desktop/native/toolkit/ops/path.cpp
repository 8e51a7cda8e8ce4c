// plugin:path: path texts, and the app's folders by name. No file is touched.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "toolkit/ops/call.h"
#include "toolkit/ops/paths.h"

namespace tk::ops {
namespace {

// The error_code overload turns a failure, such as a current folder that has been deleted, into an
// Err instead of an exception.
velk::Result<std::string> current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return velk::Err{fmt::format("could not find the current folder: {}", ec.message())};
  return cwd.string();
}

Answer basename(const Call& call) {
  TK_LET(path, call.text("path"));
  TK_LET(ext, call.optional_text("ext"));
  // A missing ext becomes the empty text, which cuts nothing. The paths:: prefix matters in these
  // functions: the bare name would mean the handler itself.
  return Json(paths::basename(path, ext.value_or("")));
}

Answer dirname(const Call& call) {
  TK_LET(path, call.text("path"));
  return Json(paths::dirname(path));
}

Answer extname(const Call& call) {
  TK_LET(path, call.text("path"));
  return Json(paths::extname(path));
}

Answer is_absolute(const Call& call) {
  TK_LET(path, call.text("path"));
  return Json(paths::is_absolute(path));
}

Answer join(const Call& call) {
  TK_LET(parts, call.texts("paths"));
  return Json(paths::join(parts));
}

Answer normalize(const Call& call) {
  TK_LET(path, call.text("path"));
  return Json(paths::normalize(path));
}

Answer resolve(const Call& call) {
  TK_LET(parts, call.texts("paths"));
  // paths::resolve works on texts alone, so the process's current folder is fetched here and
  // handed in for parts that are not absolute.
  TK_LET(cwd, current_folder());
  return Json(paths::resolve(parts, cwd));
}

Answer resolve_directory(const Call& call) {
  TK_LET(name, call.text("directory"));
  TK_LET(path, call.optional_text("path"));
  const auto& names = paths::directory_names();
  // Checked first, so an unknown name is reported as a bad argument, while errors from
  // paths::directory are left for folders that could not be found.
  if (std::find(names.begin(), names.end(), name) == names.end())
    return call.invalid("directory", fmt::format("unknown directory `{}`", name));
  TK_LET(folder, paths::directory(call.app, name));
  if (!path || path->empty()) return Json(folder);
  // join normalizes and does not let a leading slash start afresh: /h/Documents with /a/./b gives
  // /h/Documents/a/b.
  return Json(paths::join({folder, *path}));
}

}  // namespace

void declare_path(Declarations& ops) {
  add(ops, "plugin:path|basename", basename);
  add(ops, "plugin:path|dirname", dirname);
  add(ops, "plugin:path|extname", extname);
  add(ops, "plugin:path|is_absolute", is_absolute);
  add(ops, "plugin:path|join", join);
  add(ops, "plugin:path|normalize", normalize);
  add(ops, "plugin:path|resolve", resolve);
  add(ops, "plugin:path|resolve_directory", resolve_directory);
}

}  // namespace tk::ops
