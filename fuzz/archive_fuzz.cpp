// An update's archive, as a hostile feed could sign it: checking and
// unpacking must answer success or an error text, never crash, and nothing
// may be written outside the folder it unpacks into.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/update_archive.h"
#include "util/tree.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path work = fs::temp_directory_path() / ("velk-archive-fuzz-" + std::to_string(::getpid()));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  updater::Feed limits;
  limits.max_unpacked = 1 << 20;
  limits.max_entries = 1000;

  (void)updater::inspect(bytes, "velk", limits);

  const fs::path into = work / "into";
  (void)velk::remove_tree(work);
  fs::create_directories(into);
  (void)updater::unpack(bytes, into, limits);
  // Only the folder it was given may have changed.
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path() != into) __builtin_trap();
  }
  (void)velk::remove_tree(work);
  return 0;
}
