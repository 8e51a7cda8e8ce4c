#include "platform/sips_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/linux/mac/scratch_name.h"
#include "util/fd.h"
#include "util/tree.h"

namespace platform {

namespace {

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void remove_sips_leftovers(const std::string& target, pid_t pid) {
  // The folder as velk-mac takes it from the same path.
  const size_t slash = target.rfind('/');
  if (target.empty() || (slash != std::string::npos && slash + 1 == target.size())) return;
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, std::max<size_t>(slash, 1));
  const velk::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dir || velk::list_names(dir.get(), names) != 0) return;
  const std::string prefix = std::string(velk_mac::kScratchPrefix) + std::to_string(pid) + "-";
  for (const auto& name : names) {
    const std::string_view rest = std::string_view(name).substr(std::min(name.size(), prefix.size()));
    if (!name.starts_with(prefix) || rest.size() != velk_mac::kScratchRandomDigits || !lower_hex(rest)) continue;
    // In a folder others may write to, anyone may have put that name there
    // first; what is not a file the run could have made stays.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1)
      continue;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace platform
