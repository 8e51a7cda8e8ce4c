// plugin:opener: addresses the scope allows go to their default handler;
// items are shown in the file manager.
#include "platform/opener.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "toolkit/ops/call.h"
#include "toolkit/ops/files.h"
#include "toolkit/ops/paths.h"
#include "util/errors.h"

namespace tk::ops {
namespace {

bool url_allowed(const Call& call, const std::string& url) {
  if (!call.app.rules()) return false;
  for (const auto& entry : scope_entries(*call.app.rules(), "opener", call.grants)) {
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url)) return true;
  }
  return false;
}

Answer open_url(const Call& call) {
  TK_LET(url, call.text("url"));
  if (!url_allowed(call, url)) return velk::Err{fmt::format("Not allowed to open url {}", url)};
  VELK_TRY(platform::open_url(url));
  return Json();
}

Answer reveal_item_in_dir(const Call& call) {
  TK_LET(path, call.text("path"));
  // Absolute, so the file manager can never read it as an option.
  if (!paths::is_absolute(path) || path.find('\0') != std::string::npos)
    return velk::Err{fmt::format("could not reveal {}: not an absolute path", path)};
  const std::string item = paths::normalize(path);
  struct stat st {};
  if (::stat(item.c_str(), &st) != 0)
    return velk::Err{fmt::format("could not reveal {}: {}", path, velk::errno_text(errno))};
  VELK_TRY(platform::reveal_item(item));
  return Json();
}

}  // namespace

void declare_opener(Declarations& ops) {
  add(ops, "plugin:opener|open_url", open_url);
  add(ops, "plugin:opener|reveal_item_in_dir", reveal_item_in_dir);
}

}  // namespace tk::ops
