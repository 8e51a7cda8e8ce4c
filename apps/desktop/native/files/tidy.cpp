/*
 * Lists, previews and moves the loose files of the Desktop or Downloads folder. move_into and
 * put_back both rely on move_free, which gets an unused name from free_name_at and then renames in
 * a way that fails instead of replacing, looking again if the name was taken in between. Both work
 * relative to open folder descriptors, so every step of a call acts on the same folder. The Moved
 * records that move_into returns are what put_back needs to undo it.
 */
#include "files/tidy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "common/helpers.h"
#include "files/finder.h"
#include "files/names.h"
#include "files/seam.h"
#include "platform/home.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace tidy {

namespace {

constexpr size_t kMaxEntries = 2000;
constexpr size_t kMaxMoves = 1000;
constexpr size_t kMaxSnippets = 60;
constexpr size_t kSnippetChars = 240;
constexpr int kLastNumber = 9999;
constexpr int kTries = 10;
// Linux's name of the screenshot mark.
constexpr const char* kScreenshotAttribute = "user.com.apple.metadata:kMDItemIsScreenCapture";

// The system calls take C strings and would silently cut a name at its first NUL, thus acting on
// another file.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether anything is at `dir`/`name`, links not followed. A failed look-up
// counts as nothing there.
bool taken(int dir, const std::string& name) {
  struct stat st {};
  return !has_nul(name) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

velk::Fd open_folder(const std::string& path) {
  if (has_nul(path)) return velk::Fd();
  return velk::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A folder one level down, never through a link.
velk::Fd open_inside(int dir, const std::string& name) {
  return velk::Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool regular_at(int dir, const std::string& name) {
  struct stat st {};
  return !has_nul(name) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

uint64_t millis(const timespec& t) {
  // A negative second count would wrap to a huge unsigned number. Otherwise 1 s and 500,000,000 ns
  // give 1500.
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1'000'000;
}

std::string join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

}  // namespace

// Without a slash or a leading dot the name is a single component and cannot be "." or "..", so it
// stays inside the folder it is used in.
bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (size_t i = 0; i < name.size();) {
    // Decoded characters are tested, not bytes: "É" is stored as C3 89, and a byte test would take
    // its 89 for a control character.
    const auto [c, n] = velk::text::scalar_at(name, i);
    if (c == '/' || c == ':' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    i += n;
  }
  return true;
}

// With "a.txt" and "a 2.txt" present the answer is "a 3.txt"; "notes" without an extension becomes
// "notes 2". The answer holds only at the moment of the look-up, so the write that follows must
// itself refuse to replace.
std::optional<std::string> free_name_at(int dir, const std::string& name) {
  if (!taken(dir, name)) return name;
  const auto [stem, ext] = files::names::split(name);
  for (int n = 2; n <= kLastNumber; ++n) {
    std::string candidate = std::string(stem) + " " + std::to_string(n);
    if (ext) candidate += "." + std::string(*ext);
    if (!taken(dir, candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> free_name(const std::string& folder, const std::string& name) {
  // O_PATH is enough for look-ups and needs no read permission on the folder.
  velk::Fd dir(has_nul(folder) ? -1 : ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return name;  // every look-up in it fails: the name is free
  return free_name_at(dir.get(), name);
}

// Each attempt searches for a free name afresh, so a name taken since the last one is passed over.
// In the fallback the new link is made before the old name is removed, so the file has a name at
// every moment.
std::optional<std::string> move_free(int from_dir, const std::string& from, int to_dir, const std::string& wished) {
  if (has_nul(from)) return std::nullopt;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const auto name = free_name_at(to_dir, wished);
    if (!name || has_nul(*name)) return std::nullopt;
    files::seam::before_write(to_dir, *name);
    if (::renameat2(from_dir, from.c_str(), to_dir, name->c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno == EEXIST) continue;
    // EINVAL and ENOSYS lead on to the link fallback. Other errors, such as EXDEV between two file
    // systems, would not be cured by another name, so the move is given up.
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without the flag: a new link cannot replace either.
    if (::linkat(from_dir, from.c_str(), to_dir, name->c_str(), 0) == 0) {
      ::unlinkat(from_dir, from.c_str(), 0);
      return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void to_json(tk::Json& j, const Loose& l) {
  j = tk::Json::object();
  j["name"] = l.name;
  j["ext"] = l.ext;
  j["size"] = l.size;
  j["modified"] = l.modified;
  j["screenshot"] = l.screenshot;
}

std::optional<std::string> folder_path(std::string_view word) {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  if (word == "desktop") return join(home->string(), "Desktop");
  if (word == "downloads") return join(home->string(), "Downloads");
  return std::nullopt;
}

velk::Result<std::vector<Loose>> list(const std::string& folder) {
  const auto path = folder_path(folder);
  if (!path) return velk::Err{"unknown folder " + folder};
  velk::Fd fd = open_folder(*path);
  if (!fd) return velk::Err{velk::errno_text(has_nul(*path) ? ENOENT : errno)};
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return velk::Err{velk::errno_text(errno)};
  // The directory stream now owns the descriptor and closedir closes it; without the release Fd
  // would close it a second time. `dfd` stays usable until then.
  const int dfd = fd.release();
  std::vector<Loose> found;
  size_t walked = 0;
  while (walked < kMaxEntries) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // Counted before the filters, so the limit bounds the entries looked at and not just the files
    // found.
    ++walked;
    std::string name = velk::text::utf8_lossy(raw);
    if (!safe_name(name)) continue;
    struct stat st {};
    // The look-up uses the raw bytes, because the decoded name may differ from the one on disk.
    // Links are not followed and so are left out as not regular.
    if (::fstatat(dfd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    Loose l;
    l.ext = velk::text::lower_case(files::names::split(name).ext.value_or(""));
    l.size = static_cast<uint64_t>(st.st_size);
    l.modified = millis(st.st_mtim);
    // With no buffer the call returns the length of the value, or -1 when the attribute is absent;
    // the value itself is not looked at.
    l.screenshot = ::lgetxattr(join(*path, raw).c_str(), kScreenshotAttribute, nullptr, 0) > 0;
    l.name = std::move(name);
    found.push_back(std::move(l));
  }
  ::closedir(dir);
  // readdir promises no order. Names compare by bytes, so "B" comes before "a".
  std::stable_sort(found.begin(), found.end(), [](const Loose& a, const Loose& b) { return a.name < b.name; });
  return found;
}

// Text i belongs to name i: an unsafe name or a failed preview adds an empty string to keep the
// positions. Names after the first kMaxSnippets get no entry.
velk::Result<std::vector<std::string>> snippets(const std::string& folder, const std::vector<std::string>& names) {
  const auto path = folder_path(folder);
  if (!path) return velk::Err{"Which folder: desktop or downloads?"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < names.size() && i < kMaxSnippets; ++i) {
    std::string text;
    if (safe_name(names[i])) {
      if (auto s = finder::snippet(join(*path, names[i])); s.ok()) text = actions::clip(s.value().text, kSnippetChars);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// A move that cannot be made is skipped and is missing from the answer, so callers learn what
// happened by comparing. A folder that cannot be opened gives an empty list, not an error.
velk::Result<std::vector<Moved>> move_into(const std::string& folder, const std::vector<Move>& moves) {
  const auto path = folder_path(folder);
  if (!path) return velk::Err{"unknown folder " + folder};
  std::vector<Moved> done;
  velk::Fd dir = open_folder(*path);
  if (!dir) return done;
  for (size_t i = 0; i < moves.size() && i < kMaxMoves; ++i) {
    const Move& m = moves[i];
    if (!safe_name(m.name) || !safe_name(m.into) || m.name == m.into) continue;
    if (!regular_at(dir.get(), m.name)) continue;
    struct stat st {};
    // A missing target folder is made, with the umask narrowing 0777. A file or a link under that
    // name makes the move be skipped.
    if (::fstatat(dir.get(), m.into.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (::mkdirat(dir.get(), m.into.c_str(), 0777) != 0) continue;
    } else if (!S_ISDIR(st.st_mode)) {
      continue;
    }
    // The entry may have changed since the look-up, so it is opened without following links and
    // the move uses that descriptor.
    velk::Fd into = open_inside(dir.get(), m.into);
    if (!into) continue;
    const auto now = move_free(dir.get(), m.name, into.get(), m.name);
    if (!now) continue;
    done.push_back(Moved{m.name, m.into, *now});
  }
  return done;
}

velk::Result<uint64_t> put_back(const std::string& folder, const std::vector<Moved>& moved) {
  const auto path = folder_path(folder);
  if (!path) return velk::Err{"unknown folder " + folder};
  if (moved.empty()) return uint64_t{0};
  velk::Fd dir = open_folder(*path);
  if (!dir) return uint64_t{0};
  uint64_t back = 0;
  for (size_t i = 0; i < moved.size() && i < kMaxMoves; ++i) {
    const Moved& m = moved[i];
    if (!safe_name(m.name) || !safe_name(m.into) || !safe_name(m.now)) continue;
    velk::Fd into = open_inside(dir.get(), m.into);
    if (!into || !regular_at(into.get(), m.now)) continue;
    // If the old name is in use again, the file comes back under a numbered one and still counts.
    if (move_free(into.get(), m.now, dir.get(), m.name)) ++back;
  }
  // Folders are removed in a second pass, since one can hold several of the moved files and must
  // be empty first. The set makes each folder be tried once; AT_REMOVEDIR fails on a folder that
  // still holds something, which then stays.
  std::set<std::string> seen;
  for (const Moved& m : moved) {
    if (!seen.insert(m.into).second || !safe_name(m.into)) continue;
    ::unlinkat(dir.get(), m.into.c_str(), AT_REMOVEDIR);
  }
  return back;
}

}  // namespace tidy
