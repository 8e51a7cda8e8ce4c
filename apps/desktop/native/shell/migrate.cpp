#include "shell/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/coding.h"
#include "agents/moved.h"
#include "platform/folders.h"
#include "platform/home.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/text.h"
#include "util/tree.h"

#ifndef VELK_PREVIOUS_IDENTIFIER
#error "VELK_PREVIOUS_IDENTIFIER is a setting of the build"
#endif

namespace migrate {
namespace {

using velk::Err;
using velk::Result;
using Json = nlohmann::ordered_json;

static_assert(std::string_view(VELK_PREVIOUS_IDENTIFIER).size() == 15, "the previous identifier has 15 characters");

std::string text_of(const fs::path& p) { return velk::text::utf8_lossy(p.native()); }

using velk::Fd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int list(int dir_fd, std::vector<std::string>& names) { return velk::list_names(dir_fd, names); }

// Where a failure happened: an entry of the source that the person may not
// read is left out; every other failure (no descriptor left, EIO, ENOMEM,
// ...) ends the copy, so that the next launch tries again.
struct Failure {
  bool at_source = false;
  int err = 0;
};

bool may_leave_out(const Failure& f) { return f.at_source && (f.err == EACCES || f.err == EPERM); }

// Copies the rest of `in` to `out` through read and write; `bytes` counts
// what went over.
std::optional<Failure> copy_through_buffer(int in, int out, uint64_t& bytes) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{true, errno};
    if (n == 0) return std::nullopt;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Failure{false, errno};
      done += w;
    }
    bytes += static_cast<uint64_t>(n);
  }
}

// Copies one regular file, opened at the source; its copy is made new. The
// kernel copies the bytes (sharing blocks where the file system can); what it
// will not copy, or a source that says it ends early (as files of /proc do),
// goes on through read and write, which also tell which side failed.
std::optional<Failure> copy_file(int src_dir, const char* src_name, int dst_dir, const char* dst_name, Counts& counts,
                                 bool follow = false) {
  Fd in(::openat(src_dir, src_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!in.ok()) return Failure{true, errno};
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Failure{true, errno};
  if (!S_ISREG(st.st_mode)) return Failure{true, EINVAL};  // changed under us
  Fd out(::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return Failure{false, errno};
  uint64_t bytes = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  if (auto failed = copy_through_buffer(in.get(), out.get(), bytes)) {
    if (failed->at_source) {
      out.reset();
      ::unlinkat(dst_dir, dst_name, 0);
    }
    return failed;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return Failure{false, errno};
  if (const int e = out.close()) return Failure{false, e};
  counts.files += 1;
  counts.bytes += bytes;
  return std::nullopt;
}

std::optional<Failure> copy_link(int src_dir, const char* src_name, int dst_dir, const char* dst_name, Counts& counts) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(src_dir, src_name, target.data(), target.size());
    if (n < 0) return Failure{true, errno};
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (::symlinkat(target.c_str(), dst_dir, dst_name) != 0) return Failure{false, errno};
  counts.files += 1;
  return std::nullopt;
}

// One folder of the walk. Only the root and the deepest few folders keep
// their descriptors open, so that a tree deeper than the descriptor limit
// is copied whole; a folder whose descriptors were closed is opened again
// by name from its parent and must still be the same folder.
struct Frame {
  Fd src, dst;
  dev_t src_dev = 0, dst_dev = 0;
  ino_t src_ino = 0, dst_ino = 0;
  std::string name;  // in its parent; empty for the root
  mode_t mode = 0;
  std::string path;  // the source folder, for notes
  size_t made = 0;   // its index in the record of what was made
  std::vector<std::string> names;
  size_t next = 0;
};

constexpr size_t kOpenLevels = 8;

// Opens the folder `name` in `parent` and checks that it is the one seen
// before; 0 or the errno.
int reopen(int parent, const std::string& name, dev_t dev, ino_t ino, Fd& into) {
  Fd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd.ok()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_dev != dev || st.st_ino != ino) return ESTALE;  // moved while it was copied
  into = std::move(fd);
  return 0;
}

// Makes the top frame's descriptors usable again, opening from the deepest
// frame still open; frames that fall out of the open window on the way are
// closed behind. 0 or the errno.
int open_top(std::vector<Frame>& stack) {
  size_t open = stack.size() - 1;
  while (open > 0 && !stack[open].src.ok()) --open;
  const size_t top = stack.size() - 1;
  for (size_t j = open + 1; j <= top; ++j) {
    Frame& parent = stack[j - 1];
    Frame& frame = stack[j];
    if (const int e = reopen(parent.src.get(), frame.name, frame.src_dev, frame.src_ino, frame.src)) return e;
    if (const int e = reopen(parent.dst.get(), frame.name, frame.dst_dev, frame.dst_ino, frame.dst)) return e;
    if (j - 1 > 0 && j - 1 + kOpenLevels <= top) {
      parent.src.reset();
      parent.dst.reset();
    }
  }
  return 0;
}

// After a push: the folder that left the open window lets its descriptors go.
void close_behind(std::vector<Frame>& stack) {
  if (stack.size() <= kOpenLevels + 1) return;
  Frame& old = stack[stack.size() - 1 - kOpenLevels];
  old.src.reset();
  old.dst.reset();
}

int identify(int fd, dev_t& dev, ino_t& ino) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  dev = st.st_dev;
  ino = st.st_ino;
  return 0;
}

}  // namespace

std::string_view previous_identifier() { return VELK_PREVIOUS_IDENTIFIER; }

std::string_view Place::name() const {
  switch (kind) {
    case Data: return "data";
    case Web: return "web";
    case Cookies: return "cookies";
  }
  return "";
}

std::string_view Place::log_name() const {
  switch (kind) {
    case Data: return "Data";
    case Web: return "Web";
    case Cookies: return "Cookies";
  }
  return "";
}

fs::path Place::of(Place place, const fs::path& home, std::string_view identifier) {
  const fs::path library = home / "Library";
  switch (place.kind) {
    case Data: return platform::app_data_dir(home, identifier);
    case Web: return library / "WebKit" / identifier;
    case Cookies: return library / "HTTPStorages" / (std::string(identifier) + ".binarycookies");
  }
  return {};
}

fs::path marker(const fs::path& home, std::string_view previous, std::string_view current) {
  return Place::of({Place::Data}, home, current) / fmt::format("moved-from-{}.json", previous);
}

bool there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> clear(const fs::path& path) { return velk::remove_tree(path); }

Result<void> copy_tree(const fs::path& from, const fs::path& to, Counts& counts, bool follow, Made* made) {
  struct stat st {};
  if ((follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st)) != 0) return Err{velk::errno_text(errno)};

  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    // A single file or link: its folders are the paths' own.
    const int src_dir = AT_FDCWD;
    const uint64_t bytes_before = counts.bytes;
    const auto failed = S_ISREG(st.st_mode) ? copy_file(src_dir, from.c_str(), AT_FDCWD, to.c_str(), counts, follow)
                                            : copy_link(src_dir, from.c_str(), AT_FDCWD, to.c_str(), counts);
    if (failed) return Err{velk::errno_text(failed->err)};
    if (made) made->whole = Made::Entry{"", counts.bytes - bytes_before, S_ISLNK(st.st_mode)};
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    counts.skipped += 1;
    return {};
  }

  std::vector<Frame> stack;
  {
    Frame root;
    root.src = Fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!root.src.ok()) return Err{velk::errno_text(errno)};
    if (const int e = list(root.src.get(), root.names)) return Err{velk::errno_text(e)};
    // Made writable so that it can be filled; its own bits come last.
    if (::mkdir(to.c_str(), 0700) != 0) return Err{velk::errno_text(errno)};
    root.dst = Fd(::open(to.c_str(), kDirFlags));
    if (!root.dst.ok()) return Err{velk::errno_text(errno)};
    root.mode = st.st_mode & 07777;
    root.path = text_of(from);
    if (made) made->folders.push_back({});
    stack.push_back(std::move(root));
  }

  while (!stack.empty()) {
    if (const int e = open_top(stack)) return Err{velk::errno_text(e)};
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      if (::fchmod(top.dst.get(), top.mode) != 0) return Err{velk::errno_text(errno)};
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    const std::string entry_path = top.path + "/" + velk::text::utf8_lossy(name);
    const auto leave_out = [&](int err) {
      counts.skipped += 1;
      counts.left_out.push_back(fmt::format("{}: {}", entry_path, velk::errno_text(err)));
    };
    // A source entry the person may not read is left out and noted; any
    // other failure ends the copy.
    const auto at_source = [&](int err) -> std::optional<Result<void>> {
      if (!may_leave_out({true, err})) return Result<void>(Err{velk::errno_text(err)});
      leave_out(err);
      return std::nullopt;
    };

    struct stat entry {};
    if (::fstatat(top.src.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing: nothing to copy
      if (auto failed = at_source(errno)) return *failed;
      continue;
    }
    std::optional<Failure> failed;
    if (S_ISDIR(entry.st_mode)) {
      Frame next;
      next.src = Fd(::openat(top.src.get(), name.c_str(), kDirFlags));
      if (!next.src.ok()) {
        if (auto stop = at_source(errno)) return *stop;
        continue;
      }
      if (const int e = list(next.src.get(), next.names)) {
        if (auto stop = at_source(e)) return *stop;
        continue;
      }
      if (const int e = identify(next.src.get(), next.src_dev, next.src_ino)) return Err{velk::errno_text(e)};
      if (::mkdirat(top.dst.get(), name.c_str(), 0700) != 0) return Err{velk::errno_text(errno)};
      next.dst = Fd(::openat(top.dst.get(), name.c_str(), kDirFlags));
      if (!next.dst.ok()) return Err{velk::errno_text(errno)};
      if (const int e = identify(next.dst.get(), next.dst_dev, next.dst_ino)) return Err{velk::errno_text(e)};
      next.name = name;
      next.mode = entry.st_mode & 07777;
      next.path = entry_path;
      if (made) {
        next.made = made->folders.size();
        made->folders.push_back({top.made, name, {}});
      }
      stack.push_back(std::move(next));  // `top` is not used past this point
      close_behind(stack);
      continue;
    }
    const uint64_t bytes_before = counts.bytes;
    if (S_ISREG(entry.st_mode)) {
      failed = copy_file(top.src.get(), name.c_str(), top.dst.get(), name.c_str(), counts);
    } else if (S_ISLNK(entry.st_mode)) {
      failed = copy_link(top.src.get(), name.c_str(), top.dst.get(), name.c_str(), counts);
    } else {
      counts.skipped += 1;  // sockets, pipes, devices
    }
    if (failed && failed->at_source && failed->err == ENOENT) {
      continue;  // gone since the listing
    } else if (failed && may_leave_out(*failed)) {
      leave_out(failed->err);
    } else if (failed) {
      return Err{velk::errno_text(failed->err)};
    } else if (made && (S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode))) {
      made->folders[top.made].entries.push_back({name, counts.bytes - bytes_before, S_ISLNK(entry.st_mode) != 0});
    }
  }
  return {};
}

namespace {

// The path of an entry of folder `index` inside the copy, for messages.
std::string path_in_copy(const Made& made, size_t index, const std::string& name) {
  std::vector<const std::string*> names = {&name};
  for (size_t i = index; i != 0; i = made.folders[i].parent) names.push_back(&made.folders[i].name);
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += velk::text::utf8_lossy(**it);
  }
  return path;
}

// Why what is at `st` is not the entry as it was copied; nothing when it is.
std::optional<std::string> differs(const struct stat& st, const Made::Entry& e) {
  if (e.link) return S_ISLNK(st.st_mode) ? std::nullopt : std::optional<std::string>("not the link that was copied");
  if (!S_ISREG(st.st_mode)) return "not the file that was copied";
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size != e.bytes) return fmt::format("{} bytes in the copy, {} copied", size, e.bytes);
  return std::nullopt;
}

}  // namespace

Result<void> check_copy(const fs::path& to, const Made& made) {
  if (made.whole) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) return Err{fmt::format("{}: {}", text_of(to), velk::errno_text(errno))};
    if (auto why = differs(st, *made.whole)) return Err{fmt::format("{}: {}", text_of(to), *why)};
    return {};
  }
  if (made.folders.empty()) return {};

  // The folders come in the order of the copy's walk, so the chain of open
  // folders follows it; as in the walk, only the root and the deepest few
  // keep their descriptors.
  struct Open {
    size_t index;
    Fd fd;
  };
  std::vector<Open> chain;
  chain.push_back({0, Fd(::open(to.c_str(), kDirFlags))});
  if (!chain.back().fd.ok()) return Err{fmt::format("{}: {}", text_of(to), velk::errno_text(errno))};
  for (size_t i = 0; i < made.folders.size(); ++i) {
    const Made::Folder& folder = made.folders[i];
    if (i > 0) {
      while (chain.size() > 1 && chain.back().index != folder.parent) chain.pop_back();
      chain.push_back({i, Fd()});
      size_t open = chain.size() - 1;
      while (open > 0 && !chain[open].fd.ok()) --open;
      for (size_t j = open + 1; j < chain.size(); ++j) {
        const size_t index = chain[j].index;
        chain[j].fd = Fd(::openat(chain[j - 1].fd.get(), made.folders[index].name.c_str(), kDirFlags));
        if (!chain[j].fd.ok()) {
          const int e = errno;
          return Err{fmt::format("{}: {}", path_in_copy(made, made.folders[index].parent, made.folders[index].name),
                                 velk::errno_text(e))};
        }
        if (j - 1 > 0 && j - 1 + kOpenLevels < chain.size()) chain[j - 1].fd.reset();
      }
      if (chain.size() > kOpenLevels + 1) chain[chain.size() - 1 - kOpenLevels].fd.reset();
    }
    const int dir = chain.back().fd.get();
    for (const auto& entry : folder.entries) {
      struct stat st {};
      std::optional<std::string> why;
      if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = velk::errno_text(errno);
      } else {
        why = differs(st, entry);
      }
      if (why) return Err{fmt::format("{}: {}", path_in_copy(made, i, entry.name), *why)};
    }
  }
  return {};
}

Json to_json(const Moved& m) {
  Json copied = Json::array();
  for (const auto& c : m.copied) {
    copied.push_back(Json{{"place", std::string(c.place.name())},
                          {"from", c.from},
                          {"to", c.to},
                          {"files", c.counts.files},
                          {"bytes", c.counts.bytes},
                          {"skipped", c.counts.skipped}});
  }
  Json kept = Json::array();
  for (const auto& p : m.kept) kept.push_back(std::string(p.name()));
  return Json{{"from", m.from},
              {"to", m.to},
              {"atMs", m.at_ms},
              {"copied", copied},
              {"kept", kept},
              {"hooks", m.hooks},
              {"hookProblems", m.hook_problems}};
}

std::string marker_text(const Moved& m) {
  return to_json(m).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

Plan make_plan(const fs::path& home, std::string_view previous, std::string_view current) {
  Plan plan;
  plan.marker = marker(home, previous, current);
  for (const Place place : kPlaces) {
    fs::path source = Place::of(place, home, previous);
    fs::path target = Place::of(place, home, current);
    if (!there(source)) continue;
    if (there(target)) {
      plan.kept.push_back(place);
    } else {
      plan.pairs.push_back({std::move(source), std::move(target), place});
    }
  }
  for (const auto& pair : plan.pairs) {
    if (pair.place.kind == Place::Data && there(pair.source / "bin" / "velkos-agent-event")) {
      plan.hooks = HookFolders{pair.source, pair.target};
    }
  }
  return plan;
}

uint64_t ms_since_1970(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Copies one pair through its staging sibling. False, with nothing copied,
// when the target appeared meanwhile.
Result<bool> carry_pair(const Pair& pair, Counts& counts) {
  const auto fail = [&](const std::string& reason) {
    return Err{fmt::format("copying {} to {}: {}", text_of(pair.source), text_of(pair.target), reason)};
  };
  const fs::path parent = pair.target.parent_path();
  if (parent.empty()) return fail("no folder to copy into");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  const fs::path name = pair.target.filename();
  if (name.empty()) return fail("nothing to name the copy after");
  const fs::path staging = parent / (name.native() + ".velk-copying");

  if (auto cleared = clear(staging); !cleared.ok()) return fail(cleared.error());
  // Put in place and marked only when whole: every file the walk copied is
  // there with its size.
  Made made;
  auto copied = copy_tree(pair.source, staging, counts, true, &made);
  if (copied.ok()) copied = check_copy(staging, made);
  if (copied.ok()) {
    // Never over a target that someone made while we copied.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, pair.target.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int e = errno;
    (void)clear(staging);
    if (e == EEXIST) return false;
    return fail(velk::errno_text(e));
  }
  (void)clear(staging);
  return fail(copied.error());
}

Result<void> write_marker(const fs::path& path, const std::string& text) {
  const auto fail = [&](const std::string& reason) {
    return Err{fmt::format("writing {}: {}", text_of(path), reason)};
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto written = velk::write_file_atomically(path, text, {.mode = 0644});
  if (!written.ok()) return fail(written.error());
  return {};
}

}  // namespace

Result<std::optional<Moved>> carry(const fs::path& home, std::string_view previous, std::string_view current,
                                   const velk::Clock& clock) {
  if (previous == current) return std::optional<Moved>();
  if (there(marker(home, previous, current))) return std::optional<Moved>();
  Plan plan = make_plan(home, previous, current);

  Moved moved;
  moved.from = std::string(previous);
  moved.to = std::string(current);
  moved.at_ms = ms_since_1970(clock.wall());
  moved.kept = plan.kept;

  for (const auto& pair : plan.pairs) {
    Counts counts;
    auto carried = carry_pair(pair, counts);
    if (!carried.ok()) return Err{carried.error()};
    if (!carried.value()) {
      moved.kept.push_back(pair.place);
      std::stable_sort(moved.kept.begin(), moved.kept.end(), [](Place a, Place b) { return a.kind < b.kind; });
      continue;
    }
    moved.copied.push_back({pair.place, text_of(pair.source), text_of(pair.target), std::move(counts)});
    if (pair.place.kind == Place::Data && plan.hooks) {
      auto repointed = agents::moved(home, plan.hooks->old_data, plan.hooks->new_data);
      moved.hooks = std::move(repointed.agents);
      moved.hook_problems = std::move(repointed.problems);
    }
  }

  VELK_TRY(write_marker(plan.marker, marker_text(moved)));
  return std::optional<Moved>(std::move(moved));
}

void run_once(std::string_view bundle_identifier) {
  const auto home = platform::home_dir();
  if (!home) return;
  const std::string_view previous = previous_identifier();
  if (bundle_identifier == previous) return;
  if (there(marker(*home, previous, bundle_identifier))) return;

  const auto say = [](const std::string& line) { velk::log("migrate", "{}", line); };
  if (coding::running(previous)) {
    say(fmt::format("{} is still running: its data is copied once it has quit", previous));
    return;
  }

  auto result = carry(*home, previous, bundle_identifier);
  if (!result.ok()) {
    say(fmt::format("stopped, to go on next launch: {}", result.error()));
  } else if (const auto& moved = result.value()) {
    for (const auto& c : moved->copied) {
      say(fmt::format("copied {}: {} \u2192 {} ({} files, {} bytes, {} skipped)", c.place.log_name(), c.from, c.to,
                      c.counts.files, c.counts.bytes, c.counts.skipped));
      for (const auto& left : c.counts.left_out) say(fmt::format("could not copy {}", left));
    }
    for (const auto& k : moved->kept)
      say(fmt::format("kept {}: {} has its own already", k.log_name(), bundle_identifier));
    if (!moved->hooks.empty()) say(fmt::format("{} run the new hook", fmt::join(moved->hooks, " and ")));
    for (const auto& problem : moved->hook_problems)
      say(fmt::format("a coding agent still runs the old hook: {}", problem));
    if (moved->copied.empty()) say(fmt::format("nothing of {} to copy", previous));
  }
}

}  // namespace migrate
