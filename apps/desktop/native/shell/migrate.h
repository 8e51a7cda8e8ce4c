#pragma once
// The one-time carry-over of what the previous bundle identifier's
// installation kept in the person's Library: copied, never moved, each place
// through a staging copy that is renamed into place. A marker in the app data
// folder says it happened.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/result.h"

namespace migrate {

namespace fs = std::filesystem;

// The bundle identifier the program was once installed under (a setting of
// the build).
std::string_view previous_identifier();

struct Place {
  enum Kind { Data, Web, Cookies };
  Kind kind = Data;

  std::string_view name() const;      // in the marker: "data", "web", "cookies"
  std::string_view log_name() const;  // in the log: "Data", "Web", "Cookies"
  // The place's path for a bundle identifier, under the home folder.
  static fs::path of(Place place, const fs::path& home, std::string_view identifier);
};

// In the order they are always handled.
inline constexpr Place kPlaces[] = {{Place::Data}, {Place::Web}, {Place::Cookies}};

struct Pair {
  fs::path source, target;
  Place place;
};

struct HookFolders {
  fs::path old_data, new_data;
};

struct Plan {
  std::vector<Pair> pairs;
  std::vector<Place> kept;
  fs::path marker;
  std::optional<HookFolders> hooks;
};

// What one copy added up. `left_out` names what the person may not read at
// the source ("{path}: {error}"); such entries also count as skipped.
struct Counts {
  uint64_t files = 0, bytes = 0, skipped = 0;
  std::vector<std::string> left_out;
};

struct Copied {
  Place place;
  std::string from, to;
  Counts counts;
};

struct Moved {
  std::string from, to;
  uint64_t at_ms = 0;
  std::vector<Copied> copied;
  std::vector<Place> kept;
  std::vector<std::string> hooks;
  std::vector<std::string> hook_problems;
};

// The marker's record and its text (two-blank indentation, one line feed).
nlohmann::ordered_json to_json(const Moved& moved);
std::string marker_text(const Moved& moved);

fs::path marker(const fs::path& home, std::string_view previous, std::string_view current);

// True when anything is at the path, a symbolic link counting as itself.
bool there(const fs::path& path);

// Removes what is at the path (a folder with all it holds); nothing there is
// success. Folders are made writable on the way, so an interrupted copy of
// read-only folders can still go.
velk::Result<void> clear(const fs::path& path);

// What one copy made, to be checked before it is put in place: the files and
// links of each folder with the bytes copied into them. A copy of a single
// file or link is `whole`; otherwise `folders` begins with the copy's root and
// lists every folder after its parent.
struct Made {
  struct Entry {
    std::string name;
    uint64_t bytes = 0;
    bool link = false;
  };
  struct Folder {
    size_t parent = 0;
    std::string name;  // in its parent; empty for the root
    std::vector<Entry> entries;
  };
  std::optional<Entry> whole;
  std::vector<Folder> folders;
};

// Copies one tree without recursion, holding a few descriptors whatever its
// depth. A symbolic link at `from` itself is followed only when `follow`;
// inside, links are recreated with the same target text. Entries inside that
// the person may not read (EACCES, EPERM) are left out and noted in `counts`;
// every other failure ends the copy.
velk::Result<void> copy_tree(const fs::path& from, const fs::path& to, Counts& counts, bool follow,
                             Made* made = nullptr);

// Whether everything `made` lists is at `to` with its size; the error names
// the first entry that is not ("{path}: ..."), its path inside the copy.
velk::Result<void> check_copy(const fs::path& to, const Made& made);

// One attempt, stamped with the clock's calendar time. Nothing (no value)
// when there is nothing to do.
velk::Result<std::optional<Moved>> carry(const fs::path& home, std::string_view previous, std::string_view current,
                                         const velk::Clock& clock = *velk::real_clock());

// The whole step at start-up; all it has to say goes to standard error.
void run_once(std::string_view bundle_identifier);

}  // namespace migrate
