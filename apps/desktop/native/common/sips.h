#pragma once
// sips, the one picture converter: its scratch files stay in the program's
// private folder.
#include <chrono>
#include <string>
#include <vector>

#include "platform/run.h"
#include "util/result.h"

namespace actions {

// Runs /usr/bin/sips with `args` as `run` does, at most `limit`, with
// MAGICK_TMPDIR and TMPDIR on a fresh folder of its own in the private
// scratch folder, which is removed when the run ends, whatever ended it (a
// run killed at its limit included). A run killed at its limit leaves
// nothing half-written beside the file it was told to write ("--out"
// TARGET) either (platform/sips_leftovers.h). When that folder cannot be
// made: "could not start /usr/bin/sips: {reason}".
velk::Result<Ran> run_sips(const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace actions
