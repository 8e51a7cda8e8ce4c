#pragma once
// Free file names, and tidying the Desktop and Downloads: the loose files at
// the top of either folder listed, read, moved into folders beside them and
// put back. Nothing is ever replaced; the only thing removed is an empty
// folder during a put-back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/records.h"
#include "util/result.h"

namespace tidy {

// Whether a name from the pages may be used as one file or folder name:
// 1..255 bytes, no leading ".", no "/" or ":", no control character.
bool safe_name(std::string_view name);

// The name under which a file can go into `folder` without replacing
// anything: `name` when nothing is there (looked up without following a
// link, so a dangling link counts as taken), else "{stem} {n}.{ext}" for the
// first free n of 2..9999. Nothing when every one is taken.
std::optional<std::string> free_name(const std::string& folder, const std::string& name);
// The same in the folder open at `dir`.
std::optional<std::string> free_name_at(int dir, const std::string& name);

// Moves `from_dir`/`from` into `to_dir` under the free variant of `wished`,
// never replacing what is there: when the free name is taken before the
// rename, the next one is tried (at most ten times). The name used, or
// nothing when the file could not be moved.
std::optional<std::string> move_free(int from_dir, const std::string& from, int to_dir, const std::string& wished);

// One loose file of a tidied folder.
struct Loose {
  std::string name;
  std::string ext;
  uint64_t size = 0;
  uint64_t modified = 0;  // milliseconds since 1970, 0 when unknown or earlier
  bool screenshot = false;
};
void to_json(tk::Json& j, const Loose& l);

// HOME joined with "Desktop" or "Downloads" for the words "desktop" and
// "downloads"; nothing for any other word or without HOME.
std::optional<std::string> folder_path(std::string_view word);

velk::Result<std::vector<Loose>> list(const std::string& folder);
velk::Result<std::vector<std::string>> snippets(const std::string& folder, const std::vector<std::string>& names);
velk::Result<std::vector<Moved>> move_into(const std::string& folder, const std::vector<Move>& moves);
velk::Result<uint64_t> put_back(const std::string& folder, const std::vector<Moved>& moved);

}  // namespace tidy
