#pragma once
// The update's archive on disk: checked entry by entry, unpacked into a
// staging folder beside the bundle (nothing may leave it), then swapped with
// the bundle in one step, so the app is never found half replaced.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/updater.h"
#include "util/result.h"

namespace updater {

// Checks every entry without writing anything: no absolute path, no "..", no
// link whose target goes up or starts at the root, no hard link carrying
// data, only folders, files and links, within the feed's limits, and one
// folder at the top with a bundle's shape: `program` (relative to that
// folder) as a runnable file, the marker file, and the resources folder if
// any. Answers that folder's name.
velk::Result<std::string> inspect(std::string_view archive, const fs::path& program, const Feed& limits);

// Whether `bundle` is a folder an update may replace: a bundle's shape (see
// platform/app_bundle.h) with `program` in it, and nothing else.
velk::Result<void> check_bundle(const fs::path& bundle, const fs::path& program);

// Removes the staging folders that installs cut short left beside `bundle`.
void remove_stale_staging(const fs::path& bundle);

// Unpacks into `into`, an empty folder, with the same checks. Every folder it
// makes there is 0755, and no file keeps a write permission of group or
// others.
velk::Result<void> unpack(std::string_view archive, const fs::path& into, const Feed& limits);

// How the swap goes; tests take the two-rename way and make a step fail.
struct SwapSteps {
  bool exchange = true;  // false: set the old bundle aside, then rename the new one in
  // Given "exchange", "set aside" or "put in place": an errno to fail that step with, or 0.
  std::function<int(std::string_view step)> fault;
};

// Puts `fresh` where `bundle` is. The old bundle ends up at `fresh` (one
// exchange) or at `spare` (two renames, rolled back when the second fails).
velk::Result<void> swap(const fs::path& fresh, const fs::path& bundle, const fs::path& spare,
                        const SwapSteps& steps = {});

// The whole install: inspect, unpack beside the bundle, check that the new
// program and every file it opens or runs are of one build (as each file's
// section ".velk_build" says, platform/file_build.h), swap, tidy up. On any
// failure the bundle is as it was and the staging folder is gone.
velk::Result<void> install(std::string_view archive, const fs::path& bundle, const fs::path& program,
                           const Feed& limits, const SwapSteps& steps = {});

}  // namespace updater
