#pragma once
// The runner's one seam: a runner that takes the place of the real one. The
// program leaves it empty; the test controls in stand_in/run.h fill it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/run.h"

namespace actions {

using Runner = std::function<velk::Result<Ran>(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit)>;

// A launcher answers as the program stood when `settle` ended: `ok` when it
// had exited with status 0 or was still running, `err` what it had written.
using Launcher = Runner;

struct RunnerSlot {
  std::mutex mu;
  std::shared_ptr<const Runner> current;     // empty: the real runner
  std::shared_ptr<const Launcher> launcher;  // empty: the real launcher
};

// Never destroyed: threads still running at exit may start programs.
RunnerSlot& runner_slot();

}  // namespace actions
