/*
 * Creates a uniquely named folder and ties its removal to the object that holds its path. An empty
 * path_ marks an object that owns nothing; moves leave that state behind, and the destructor and
 * move assignment check for it before removing anything.
 */
#include "util/scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/errors.h"
#include "util/tree.h"

namespace velk {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::make(std::string_view prefix, const fs::path& parent) {
  fs::path where = parent;
  if (where.empty()) {
    std::error_code ec;
    where = fs::temp_directory_path(ec);
    if (ec) return Err{ec.message()};
  }
  // mkdtemp makes the folder 0700 whatever the umask, and never takes a
  // name that is there already, link or not.
  std::string pattern = (where / prefix).native() + "XXXXXX";
  // Writes the chosen name over the six X's in place, so pattern names the real folder afterwards.
  if (!::mkdtemp(pattern.data())) return Err{errno_text(errno)};
  std::error_code ec;
  fs::path resolved = fs::canonical(pattern, ec);
  // No ScratchDir owns the folder yet, so a failure here has to remove it by hand.
  if (ec) {
    (void)remove_tree(pattern);
    return Err{ec.message()};
  }
  return ScratchDir(std::move(resolved));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_tree(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace velk
