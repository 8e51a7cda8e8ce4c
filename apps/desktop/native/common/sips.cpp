#include "common/sips.h"

#include <optional>

#include "common/programs.h"
#include "common/scratch_file.h"
#include "platform/sips_leftovers.h"

namespace actions {

namespace {

// The file sips is told to write: what follows the first "--out", as sips
// reads it.
std::optional<std::string> target_of(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--out") return args[i + 1];
  return std::nullopt;
}

}  // namespace

velk::Result<Ran> run_sips(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const std::string sips = programs::sips();
  auto folder = scratch_folder("sips");
  if (!folder.ok()) return velk::Err{"could not start " + sips + ": " + folder.error()};
  const std::string where = folder.value().path().string();
  const auto target = target_of(args);
  // The run is over, its group killed when it overran, before the folder goes.
  return run(sips, args, limit, {"MAGICK_TMPDIR=" + where, "TMPDIR=" + where}, [&](pid_t pid) {
    if (target) platform::remove_sips_leftovers(*target, pid);
  });
}

}  // namespace actions
