#pragma once
// The file facility's scope: which paths a page may touch.
#include <string>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace tk::ops {

// `path` (absolute, normalized) with every symbolic link among its existing
// parts replaced by its target, as the system would follow them; parts that
// do not exist are kept as they are.
velk::Result<std::string> resolve_links(const std::string& path);

// The allowed entries of one call ({"path": pattern}), with the folder
// variables ("$APPDATA", "$HOME", …) filled in. "X" allows X itself, "X/**"
// everything below X; other patterns allow nothing. An entry that also says
// "writable": false allows nothing itself: what it names may be read where
// other entries allow it, but never written, removed, renamed or copied.
class FsScope {
 public:
  enum class Access { Read, Change };

  static FsScope of(const App& app, const std::vector<Grant>& grants);

  // The path to work on: `sent` made normal with its links resolved, when it
  // lies in scope (and, to change it, outside every read-only entry);
  // "forbidden path: {sent}" otherwise. Touches the file system (lstat,
  // readlink), so it runs with the work.
  velk::Result<std::string> check(const std::string& sent, Access access = Access::Read) const;

 private:
  std::vector<std::string> patterns_;
  std::vector<std::string> read_only_;
};

}  // namespace tk::ops
