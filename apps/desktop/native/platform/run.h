#pragma once
// The one way the program starts an outside program: posix_spawn, its own
// process group, standard input on /dev/null, both outputs captured, and a
// time limit after which the whole group is killed. A program that is handed
// work and may keep running (a desktop's opener) is launched instead: it is
// never killed.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/own_files.h"
#include "util/result.h"

namespace actions {

struct Ran {
  std::string out;  // standard output, invalid UTF-8 replaced
  std::string err;  // standard error, invalid UTF-8 replaced
  bool ok = false;  // the program exited with status 0
};

// Runs `program` (an absolute path) with `args` and waits for it, at most
// `limit`. Errors: "could not start {program}: {error}",
// "{program} failed: {error}" and "{program} did not finish within {limit}".
// Arguments are passed as they are; refusing values that begin with "-" is
// the caller's business.
velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);
// The same, the program's environment holding each "NAME=value" of `env` in
// place of this process's value of that name. A runner put in place by the
// tests answers as for `run`, without `env`.
velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env);
// Told the program's process id when `run` ended it at its limit: once the
// program itself is dead (its group killed) and before it is waited for, so
// that the id is still the program's and no other process can have it. For
// a caller that knows what the program leaves behind when it is killed.
using Ended = std::function<void(pid_t)>;
// The same as `run` with `env`, telling `ended` when the program was ended at
// its limit. A runner put in place by the tests tells it nothing.
velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env, const Ended& ended);

// Starts `program` (an absolute path) with `args` in a session of its own,
// standard input and output on /dev/null, and gives it `settle` to fail.
// Exited with status 0, or still running then: done. A program still
// running is left to run; its standard error is read to the end and the
// program waited for in the background, so it neither blocks on a full pipe
// nor stays a zombie. Errors: "could not start {program}: {error}" and
// "{program} failed: {its standard error, or "no reason given"}".
velk::Result<void> launch(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds settle);

// The file started for `program` with `args`: the program itself, or, on
// Linux, the program's own velk-mac where it stands in for the Mac's program
// and its own velk-mdfind for mdfind (platform/own_files.h), its path good
// while the answer lives. An empty path when that cannot be used: nothing may
// be started then.
platform::Runnable executable_for(const std::string& program, const std::vector<std::string>& args);

// A limit as the error texts write it: "3s", "500ms", "1.5s".
std::string short_duration(std::chrono::milliseconds limit);

}  // namespace actions
