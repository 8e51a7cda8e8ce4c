#include "shell/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/app_bundle.h"
#include "platform/file_build.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/scratch.h"
#include "util/text.h"
#include "util/tree.h"

namespace updater {
namespace {

using velk::Err;
using velk::Result;

std::string text_of(const fs::path& p) { return velk::text::utf8_lossy(p.native()); }

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};
struct Writer {
  archive* a = archive_write_disk_new();
  ~Writer() { archive_write_free(a); }
};

// The library's description of its last failure. It may have none (a null
// text), which must never reach the formatter.
std::string reason(archive* a) {
  if (const char* text = archive_error_string(a)) return velk::text::utf8_lossy(text);
  if (const int e = archive_errno(a); e > 0) return velk::errno_text(e);
  return "the archive is damaged";
}

Err read_failed(archive* a) { return Err{fmt::format("the update's archive cannot be read: {}", reason(a))}; }

Result<void> open_reader(Reader& r, std::string_view bytes) {
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) return read_failed(r.a);
  return {};
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// What the walk has seen so far.
struct Seen {
  std::string top;
  uint64_t entries = 0, bytes = 0;
  bool program_found = false;
  bool marker_found = false;
  std::set<std::string_view> resources_found;  // of platform::kBundleResourceFiles
  std::set<std::string> paths;                 // an entry given twice would replace the first
};

// A path inside the archive, made relative and checked; nothing for the
// archive's own root ("." or "./").
Result<std::optional<std::string>> inside(const char* raw) {
  if (!raw) return Err{"the update's archive holds an entry without a name"};
  const std::string_view path = raw;
  if (!path.empty() && path.front() == '/') {
    return Err{fmt::format("the update's archive holds an absolute path: {}", velk::text::utf8_lossy(path))};
  }
  const auto parts = components(path);
  for (const auto& p : parts) {
    if (p == "..")
      return Err{fmt::format("the update's archive holds a path that leaves it: {}", velk::text::utf8_lossy(path))};
  }
  if (parts.empty()) return std::optional<std::string>();
  return std::optional<std::string>(joined(parts));
}

// A file of those the program runs besides itself, when `name` is one; a
// program among them counts only when it is runnable.
void note_resource(std::string_view name, mode_t perm, Seen& seen) {
  for (const auto file : platform::kBundleResourceFiles) {
    if (name != file) continue;
    const bool program = std::find(std::begin(platform::kBundlePrograms), std::end(platform::kBundlePrograms), file) !=
                         std::end(platform::kBundlePrograms);
    if (!program || (perm & S_IXUSR)) seen.resources_found.insert(file);
  }
}

// Checks one entry; answers its relative path, or nothing to skip it.
Result<std::optional<std::string>> check_entry(archive_entry* entry, const fs::path& program, const Feed& limits,
                                               Seen& seen) {
  auto rel = inside(archive_entry_pathname(entry));
  if (!rel.ok() || !rel.value()) return rel;
  const std::string& path = *rel.value();
  const std::string shown = velk::text::utf8_lossy(path);

  if (++seen.entries > limits.max_entries) return Err{"the update's archive holds too many entries"};
  if (!seen.paths.insert(path).second) return Err{fmt::format("the update's archive holds {} twice", shown)};
  const auto parts = components(path);
  if (seen.top.empty()) seen.top = parts.front();
  if (parts.front() != seen.top) return Err{"the update's archive holds more than one folder at its top"};

  const mode_t type = archive_entry_filetype(entry);
  const char* hardlink = archive_entry_hardlink(entry);
  const auto points_outside = [&] {
    return Err{fmt::format("the update's archive holds a link that points outside it: {}", shown)};
  };
  if (hardlink) {
    auto target = inside(hardlink);
    if (!target.ok()) return Err{target.error()};
    if (!target.value() || components(*target.value()).front() != seen.top) return points_outside();
    // Its data would go into the file it names, past the size count.
    if (archive_entry_size(entry) != 0) {
      return Err{fmt::format("the update's archive holds a hard link that carries data: {}", shown)};
    }
  } else if (type == AE_IFLNK) {
    // A target that goes up can climb out through links unpacked before it
    // (a -> . and then c -> a/a/../..): only targets that stay at or below
    // the link's folder are taken.
    const char* to = archive_entry_symlink(entry);
    if (!to || *to == '\0' || *to == '/') return points_outside();
    for (const auto& part : components(to)) {
      if (part == "..") return points_outside();
    }
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return Err{fmt::format("the update's archive holds {}, which is neither a file, a folder nor a link", shown)};
  }
  if (parts.size() == 1 && (type != AE_IFDIR || hardlink))
    return Err{"the update's archive does not hold a folder at its top"};

  if (!program.empty() && parts.size() >= 2) {
    // The bundle's own shape: the program, the marker, the resources.
    const std::string& name = parts[1];
    const bool regular = type == AE_IFREG && !hardlink;
    bool fits = false;
    if (parts.size() > 2) {
      fits = name == platform::kBundleResources;
      if (fits && parts.size() == 3 && regular) note_resource(parts[2], archive_entry_perm(entry), seen);
    } else if (name == program.generic_string()) {
      fits = regular;
    } else if (name == platform::kBundleMarker) {
      fits = regular;
      seen.marker_found = fits;
    } else if (name == platform::kBundleResources) {
      fits = type == AE_IFDIR && !hardlink;
    }
    if (!fits) return Err{fmt::format("the update's archive holds {}, which a Velk bundle does not hold", shown)};
  }

  if (type == AE_IFREG && !hardlink) {
    const la_int64_t size = archive_entry_size(entry);
    if (size < 0 || static_cast<uint64_t>(size) > limits.max_unpacked - seen.bytes) {
      return Err{"the update's archive unpacks to more than Velk allows"};
    }
    seen.bytes += static_cast<uint64_t>(size);
    if (path == seen.top + "/" + program.generic_string() && (archive_entry_perm(entry) & S_IXUSR))
      seen.program_found = true;
  }
  return rel;
}

Result<void> check_shape(const Seen& seen, const fs::path& program) {
  if (seen.top.empty() || !seen.program_found) {
    return Err{fmt::format("the update's archive does not hold one folder with {} in it", text_of(program))};
  }
  if (!seen.marker_found) {
    return Err{fmt::format("the update's archive does not hold a Velk bundle: {} has no {} file",
                           velk::text::utf8_lossy(seen.top), platform::kBundleMarker)};
  }
  // Without them the new version would start without its window, its
  // modules or its helper programs.
  for (const auto file : platform::kBundleResourceFiles) {
    if (!seen.resources_found.count(file)) {
      return Err{fmt::format("the update's archive does not hold {}/{}/{}", velk::text::utf8_lossy(seen.top),
                             platform::kBundleResources, file)};
    }
  }
  return {};
}

// Every folder below `into` made 0755, whatever the archive said of the ones
// it lists and whatever the umask made of the ones it leaves out: the program
// uses its own files only from folders that no one else may write to
// (platform/own_files.h), so a folder its group may write to (umask 002)
// would leave the new version without its window, modules and helper
// programs. One folder open at a time, whatever the depth; nothing here is
// followed through a link, and no one else can reach the staging folder.
Result<void> settle_folders(const fs::path& into) {
  const auto failed = [](int e) { return Err{fmt::format("could not unpack the update: {}", velk::errno_text(e))}; };
  std::vector<fs::path> folders = {into};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    velk::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return failed(errno);
    std::vector<std::string> names;
    if (const int e = velk::list_names(dir.get(), names)) return failed(e);
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
      if (!S_ISDIR(st.st_mode)) continue;
      // Through the folder above: one the archive made 0000 cannot be opened first.
      if (::fchmodat(dir.get(), name.c_str(), 0755, 0) != 0) return failed(errno);
      folders.push_back(folder / name);
    }
  }
  return {};
}

// Whether every file the new program opens or runs was made by the build
// that made the program, as the files themselves say (nothing of them runs):
// the program counts a file of another build as missing, and would start
// without it, with the old version gone.
Result<void> check_builds(const fs::path& fresh, const fs::path& program) {
  const auto build_of = [](const fs::path& file) -> std::optional<std::string> {
    velk::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.ok() ? platform::file_build(fd.get()) : std::nullopt;
  };
  const std::string top = text_of(fresh.filename());
  const auto build = build_of(fresh / program);
  if (!build) return Err{fmt::format("the update's {}/{} carries no build of Velk's", top, text_of(program))};
  for (const auto file : platform::kBundleResourceFiles) {
    const auto of_file = build_of(fresh / platform::kBundleResources / file);
    if (of_file == build) continue;
    const std::string shown = fmt::format("{}/{}/{}", top, platform::kBundleResources, file);
    if (!of_file) return Err{fmt::format("the update's {} carries no build of Velk's", shown)};
    return Err{fmt::format("the update's {} was made by another build than {}/{}", shown, top, text_of(program))};
  }
  return {};
}

}  // namespace

Result<std::string> inspect(std::string_view archive_bytes, const fs::path& program, const Feed& limits) {
  Reader r;
  VELK_TRY(open_reader(r, archive_bytes));
  Seen seen;
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(r.a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return read_failed(r.a);
    auto checked = check_entry(entry, program, limits, seen);
    if (!checked.ok()) return Err{checked.error()};
    // Reading the data through finds an archive cut short.
    if (archive_read_data_skip(r.a) != ARCHIVE_OK) return read_failed(r.a);
  }
  VELK_TRY(check_shape(seen, program));
  return seen.top;
}

Result<void> unpack(std::string_view archive_bytes, const fs::path& into, const Feed& limits) {
  Reader r;
  VELK_TRY(open_reader(r, archive_bytes));
  Writer w;
  // Paths are ours (the staging folder joined with a checked relative path),
  // so the library's own checks guard what is left: links on the way and
  // entries that would replace another.
  archive_write_disk_set_options(w.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  const auto write_failed = [&] { return Err{fmt::format("could not unpack the update: {}", reason(w.a))}; };
  Seen seen;
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(r.a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return read_failed(r.a);
    auto checked = check_entry(entry, fs::path(), limits, seen);
    if (!checked.ok()) return Err{checked.error()};
    if (!checked.value()) continue;
    const fs::path target = into / *checked.value();
    archive_entry_set_pathname(entry, target.c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const fs::path linked = into / *inside(hardlink).value();
      archive_entry_set_hardlink(entry, linked.c_str());
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(w.a, entry) != ARCHIVE_OK) return write_failed();
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int got = archive_read_data_block(r.a, &block, &size, &offset);
        if (got == ARCHIVE_EOF) break;
        if (got != ARCHIVE_OK) return read_failed(r.a);
        if (archive_write_data_block(w.a, block, size, offset) != ARCHIVE_OK) return write_failed();
      }
    }
    if (archive_write_finish_entry(w.a) != ARCHIVE_OK) return write_failed();
  }
  if (archive_write_close(w.a) != ARCHIVE_OK) return write_failed();
  return settle_folders(into);
}

Result<void> swap(const fs::path& fresh, const fs::path& bundle, const fs::path& spare, const SwapSteps& steps) {
  const auto step = [&](std::string_view name, const fs::path& from, const fs::path& to, unsigned flags) {
    if (steps.fault) {
      if (const int e = steps.fault(name)) return e;
    }
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
  };
  const auto failed = [](int e) {
    return Err{fmt::format("could not put the new version in place: {}", velk::errno_text(e))};
  };

  if (steps.exchange) {
    const int e = step("exchange", fresh, bundle, RENAME_EXCHANGE);
    if (e == 0) return {};
    // Only a file system that cannot exchange takes the two-rename way.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return failed(e);
  }
  if (const int e = step("set aside", bundle, spare, RENAME_NOREPLACE)) return failed(e);
  if (const int e = step("put in place", fresh, bundle, RENAME_NOREPLACE)) {
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, bundle.c_str(), RENAME_NOREPLACE) != 0) {
      return Err{fmt::format("could not put the new version in place: {}; the old one is at {}", velk::errno_text(e),
                             text_of(spare))};
    }
    return failed(e);
  }
  return {};
}

Result<void> check_bundle(const fs::path& bundle, const fs::path& program) {
  const auto refuse = [&](const std::string& why) {
    return Err{fmt::format("Velk will not replace {}: {}", text_of(bundle), why)};
  };
  velk::Fd dir(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return refuse(velk::errno_text(errno));
  std::vector<std::string> names;
  if (const int e = velk::list_names(dir.get(), names)) return refuse(velk::errno_text(e));
  bool has_program = false, has_marker = false;
  std::optional<std::string> stranger;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(velk::errno_text(errno));
    if (name == program.native() && S_ISREG(st.st_mode)) {
      has_program = true;
    } else if (name == platform::kBundleMarker && S_ISREG(st.st_mode)) {
      has_marker = true;
    } else if (!(name == platform::kBundleResources && S_ISDIR(st.st_mode)) && !stranger) {
      stranger = name;
    }
  }
  if (!has_marker) return refuse(fmt::format("it is not a Velk bundle (it has no {} file)", platform::kBundleMarker));
  if (stranger) return refuse(fmt::format("it holds {}, which is not part of Velk", velk::text::utf8_lossy(*stranger)));
  if (!has_program) return refuse(fmt::format("it does not hold {}", text_of(program)));
  return {};
}

namespace {

std::string staging_prefix(const fs::path& bundle) { return "." + bundle.filename().native() + ".velk-update-"; }

}  // namespace

void remove_stale_staging(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  const std::string prefix = staging_prefix(bundle);
  if (parent.empty() || bundle.filename().empty()) return;
  velk::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return;
  std::vector<std::string> names;
  if (velk::list_names(dir.get(), names) != 0) return;
  for (const auto& name : names) {
    // Only what mkdtemp made of our own pattern, and only folders.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    (void)velk::remove_tree(parent / name);
  }
}

Result<void> install(std::string_view archive_bytes, const fs::path& bundle, const fs::path& program,
                     const Feed& limits, const SwapSteps& steps) {
  // One install at a time: a restart's install and the one at quit may overlap.
  static auto* installing = new std::mutex;
  std::lock_guard lock(*installing);

  auto top = inspect(archive_bytes, program, limits);
  if (!top.ok()) return Err{top.error()};

  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().native();
  if (parent.empty() || name.empty()) return Err{fmt::format("{} cannot be replaced", text_of(bundle))};
  // The swap takes the whole folder away: it must be the program's alone.
  VELK_TRY(check_bundle(bundle, program));
  // What an install cut short at quit left behind.
  remove_stale_staging(bundle);
  auto made = velk::ScratchDir::make(staging_prefix(bundle), parent);
  if (!made.ok()) return Err{fmt::format("could not make a folder beside {}: {}", text_of(bundle), made.error())};
  // Without links on its way, so that the unpacker's link check holds;
  // removed with all it holds however the install ends.
  const velk::ScratchDir scratch = std::move(made).value();
  const fs::path& staging = scratch.path();

  if (auto unpacked = unpack(archive_bytes, staging, limits); !unpacked.ok()) return unpacked;
  const fs::path fresh = staging / top.value();
  struct stat st {};
  if (::lstat((fresh / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Err{fmt::format("the update's archive does not hold one folder with {} in it", text_of(program))};
  }
  VELK_TRY(check_builds(fresh, program));
  return swap(fresh, bundle, staging / (top.value() + ".previous"), steps);
}

}  // namespace updater
