#include "common/sips.h"

#include "common/programs.h"
#include "common/scratch_file.h"

namespace actions {

velk::Result<Ran> run_sips(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const std::string sips = programs::sips();
  auto folder = scratch_folder("sips");
  if (!folder.ok()) return velk::Err{"could not start " + sips + ": " + folder.error()};
  const std::string where = folder.value().path().string();
  // The run is over, its group killed when it overran, before the folder goes.
  return run(sips, args, limit, {"MAGICK_TMPDIR=" + where, "TMPDIR=" + where});
}

}  // namespace actions
