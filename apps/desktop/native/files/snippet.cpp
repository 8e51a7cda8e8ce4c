#include <sys/stat.h>

#include "common/helpers.h"
#include "files/finder.h"
#include "files/handed.h"

namespace finder {

namespace {
constexpr size_t kSnippetChars = 1500;
}  // namespace

velk::Result<Snippet> snippet(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return velk::Err{"That file is not there any more."};
  auto handed = files::read(path);
  if (!handed.ok()) return velk::Err{handed.error()};
  return Snippet{"text", actions::clip(handed.value().text.value_or(""), kSnippetChars), std::nullopt};
}

}  // namespace finder
