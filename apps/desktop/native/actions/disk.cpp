/*
 * Reports the space on the home folder's volume and lists the largest files that Spotlight finds
 * there. big_files takes paths from mdfind, measures each on disk, sorts them, and describes only
 * the few it keeps.
 */
#include "actions/disk.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/helpers.h"
#include "common/programs.h"
#include "common/spotlight.h"
#include "platform/home.h"
#include "platform/run.h"
#include "platform/volume.h"
#include "util/text.h"

namespace disk {

void to_json(tk::Json& j, const DiskSpace& d) {
  j = tk::Json::object();
  j["free"] = d.free;
  j["total"] = d.total;
}

void to_json(tk::Json& j, const BigFile& b) {
  // This goes first: the size is added to the object it leaves in `j`.
  to_json(j, b.file);
  j["bytes"] = b.bytes;
}

std::optional<DiskSpace> space() {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  const std::string path = home->string();
  // A path that is not valid UTF-8 changes in the conversion and is refused here.
  if (velk::text::utf8_lossy(path) != path) return std::nullopt;
  const auto figures = platform::volume_capacity(path);
  // A negative figure would become a huge one in the unsigned fields.
  if (!figures || figures->available < 0 || figures->total < 1) return std::nullopt;
  return DiskSpace{static_cast<uint64_t>(figures->available), static_cast<uint64_t>(figures->total)};
}

velk::Result<std::vector<BigFile>> big_files(size_t wanted) {
  using namespace std::chrono_literals;
  auto home_text = actions::home();
  if (!home_text) return velk::Err{home_text.error()};
  const std::filesystem::path home(home_text.value());
  auto ran = actions::run(actions::programs::mdfind(),
                          actions::spotlight::at_least(velk::text::utf8_lossy(home_text.value()), 209715200), 8s);
  if (!ran) return velk::Err{ran.error()};
  struct Sized {
    // Points into the output of mdfind, so `ran` must outlive the list.
    std::string_view path;
    uint64_t bytes;
  };
  std::vector<Sized> sized;
  for (const auto line : actions::spotlight_lines(ran.value().out)) {
    if (!actions::worth_showing(line, home)) continue;
    struct stat st {};
    // The size comes from the disk, not from the index. Paths that are gone and folders are left
    // out.
    if (::stat(std::string(line).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sized.push_back({line, static_cast<uint64_t>(st.st_size)});
  }
  std::stable_sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) { return a.bytes > b.bytes; });
  // 0 counts as 1 and 50 as 20. The outer min keeps resize from adding empty entries.
  sized.resize(std::min(sized.size(), std::clamp<size_t>(wanted, 1, 20)));
  std::vector<BigFile> files;
  // A file that cannot be described is dropped, so the answer may be shorter than asked.
  for (const auto& s : sized)
    if (auto f = actions::describe_file(s.path, home)) files.push_back({std::move(*f), s.bytes});
  return files;
}

velk::Result<std::vector<BigFile>> mac_big_files(std::optional<size_t> limit) { return big_files(limit.value_or(10)); }

}  // namespace disk
