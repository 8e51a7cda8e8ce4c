/*
 * Checks how the data of a previous installation is carried to a new identifier, all under a
 * temporary home. `carry` takes the three places in turn, data, web and cookies, copies each
 * beside its target under a ".velk-copying" name, points the agent hooks to the new folder and
 * writes a marker that ends later runs. When a place fails there is no marker, and the next launch
 * goes on with what is not yet there. `copy_tree`, `check_copy` and `clear` are also tested alone.
 * Tests that lower limits or give up rights run in a child process.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "agents/hook.h"
#include "files_support.h"
#include "platform/linux/stand_in/running_apps.h"
#include "shell/migrate.h"

using files_support::mode_of;
using files_support::read_file;
using files_support::TempDir;
using files_support::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurrent = "app.velk.test";
// Milliseconds since 1970; the marker must show this very number as "atMs".
constexpr uint64_t kAt = 1700000000123;

// The calendar stands still at kAt.
const velk::ManualClock& fixed_clock() {
  static const auto* clock =
      new velk::ManualClock(std::chrono::system_clock::time_point(std::chrono::milliseconds(kAt)));
  return *clock;
}

// Binding creates the socket file, and it stays after the descriptor is closed. It stands for an
// entry that cannot be copied.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// Every entry under a root: its kind, its bits and its content or link text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Sorted by path, so two snapshots compare equal whatever order the system lists the folders in.
  std::map<std::string, std::string> out;
  // Looks at the entry itself, so a link that leads nowhere still counts as there. A missing root
  // gives an empty map.
  if (!fs::exists(fs::symlink_status(root))) return out;
  out["."] = std::to_string(mode_of(root));
  // Links to folders are listed but not entered, so what lies outside the root stays out of the
  // snapshot.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    const auto rel = p.lexically_relative(root).string();
    const auto st = fs::symlink_status(p);
    std::string what = std::to_string(static_cast<int>(st.type())) + " " + std::to_string(mode_of(p)) + " ";
    // The status is that of the link, so it is recorded by the text it holds and not by what it
    // leads to.
    if (fs::is_symlink(st)) {
      what += fs::read_symlink(p).string();
    } else if (fs::is_regular_file(st)) {
      what += read_file(p);
    }
    out[rel] = what;
  }
  return out;
}

// The members are built in the order they are declared, and each path uses those above it: the
// temporary folder, then the home, then the previous identifier.
struct Migration : ::testing::Test {
  TempDir tmp{"velk-mig"};
  fs::path home = tmp / "home";
  std::string previous{migrate::previous_identifier()};
  fs::path old_data = migrate::Place::of({migrate::Place::Data}, home, previous);
  fs::path old_web = migrate::Place::of({migrate::Place::Web}, home, previous);
  fs::path old_cookies = migrate::Place::of({migrate::Place::Cookies}, home, previous);
  fs::path new_data = migrate::Place::of({migrate::Place::Data}, home, kCurrent);
  fs::path new_web = migrate::Place::of({migrate::Place::Web}, home, kCurrent);
  fs::path new_cookies = migrate::Place::of({migrate::Place::Cookies}, home, kCurrent);
  fs::path marker = migrate::marker(home, previous, kCurrent);
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  // `run_once` finds the home through the environment, so the tests change HOME for the whole
  // process and it has to be put back.
  void TearDown() override { ::setenv("HOME", saved_home.c_str(), 1); }

  // A previous installation with a bit of everything in its three places.
  void previous_installation() {
    // The data place adds up to the numbers the tests expect: the four files hold 5, 5, 2 and 10
    // bytes, 22 in all. The link counts as a fifth file but adds no bytes, and the socket is the
    // one entry skipped. A change here changes the marker and the log lines below.
    write_file(old_data / "notes.txt", "hello");
    write_file(old_data / "library" / "u1" / "dictations.json", "[1,2]");
    write_file(old_data / "readonly" / "f.txt", "ro");
    // Only after its file is written, since nothing can be added to the folder by its owner from
    // then on.
    fs::permissions(old_data / "readonly", fs::perms(0555));
    fs::create_symlink("notes.txt", old_data / "link");
    make_socket(old_data / "sock");
    write_file(old_data / "bin" / "velkos-agent-event", "old script", fs::perms(0755));
    write_file(old_web / "LocalStorage" / "file.db", "12345678");
    write_file(old_cookies, "cookie", fs::perms(0600));
    // The settings name the script in the old folder, which gives the carry a hook to re-point.
    write_file(home / ".claude" / "settings.json",
               agents::settings_text(
                   {{"hooks",
                     {{"Stop",
                       {{{"hooks",
                          {{{"type", "command"},
                            {"command", agents::quoted((old_data / "bin" / "velkos-agent-event").string())}}}}}}}}}}));
  }

  std::string run_once_output() {
    ::setenv("HOME", home.c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Its result shows only in the files and in what it prints, so the caller gets the captured
    // text.
    migrate::run_once(kCurrent);
    return ::testing::internal::GetCapturedStderr();
  }
};

}  // namespace

TEST_F(Migration, PlacesFollowTheMacLayout) {
  EXPECT_EQ(old_data, home / ".local/share" / previous);
  EXPECT_EQ(new_web, home / "Library/WebKit/app.velk.test");
  // The cookies are a single file and not a folder, so this path has an ending and is copied as
  // one file.
  EXPECT_EQ(new_cookies, home / "Library/HTTPStorages/app.velk.test.binarycookies");
  EXPECT_EQ(marker, home / ".local/share/app.velk.test" / ("moved-from-" + previous + ".json"));
  EXPECT_EQ(previous.size(), 15u);
}

TEST_F(Migration, CarriesEveryPlaceAndWritesTheMarkerWhole) {
  previous_installation();
  // Taken before the carry, so the comparison further down shows any change to the old
  // installation in content, kind or mode.
  const auto before = std::make_tuple(snapshot(old_data), snapshot(old_web), read_file(old_cookies));

  auto result = migrate::carry(home, previous, kCurrent, fixed_clock());
  ASSERT_TRUE(result.ok()) << result.error();
  // The value is optional: it holds a record when a carry took place and is empty when there was
  // nothing to do.
  ASSERT_TRUE(result.value());

  const std::string h = home.string();
  const std::string script = "'" + h + "/.local/share/app.velk.test/bin/velkos-agent-event'";
  // Compared as a whole, so indentation, the order of keys and the final line break count too. The
  // web place has one file of 8 bytes and the cookies one of 6.
  EXPECT_EQ(read_file(marker),
            "{\n"
            "  \"from\": \"" +
                previous +
                "\",\n"
                "  \"to\": \"app.velk.test\",\n"
                "  \"atMs\": 1700000000123,\n"
                "  \"copied\": [\n"
                "    {\n"
                "      \"place\": \"data\",\n"
                "      \"from\": \"" +
                h + "/.local/share/" + previous +
                "\",\n"
                "      \"to\": \"" +
                h +
                "/.local/share/app.velk.test\",\n"
                "      \"files\": 5,\n"
                "      \"bytes\": 22,\n"
                "      \"skipped\": 1\n"
                "    },\n"
                "    {\n"
                "      \"place\": \"web\",\n"
                "      \"from\": \"" +
                h + "/Library/WebKit/" + previous +
                "\",\n"
                "      \"to\": \"" +
                h +
                "/Library/WebKit/app.velk.test\",\n"
                "      \"files\": 1,\n"
                "      \"bytes\": 8,\n"
                "      \"skipped\": 0\n"
                "    },\n"
                "    {\n"
                "      \"place\": \"cookies\",\n"
                "      \"from\": \"" +
                h + "/Library/HTTPStorages/" + previous +
                ".binarycookies\",\n"
                "      \"to\": \"" +
                h +
                "/Library/HTTPStorages/app.velk.test.binarycookies\",\n"
                "      \"files\": 1,\n"
                "      \"bytes\": 6,\n"
                "      \"skipped\": 0\n"
                "    }\n"
                "  ],\n"
                "  \"kept\": [],\n"
                "  \"hooks\": [\n"
                "    \"claude\"\n"
                "  ],\n"
                "  \"hookProblems\": []\n"
                "}\n");
  // No temporary file may stay beside the marker.
  EXPECT_TRUE(files_support::temporaries_in(fs::path(marker).parent_path()).empty());

  // The copies, links as links, the socket left out, bits as they were.
  EXPECT_EQ(read_file(new_data / "library" / "u1" / "dictations.json"), "[1,2]");
  // The link keeps its relative text, so in the new folder it leads to the new copy of the notes.
  EXPECT_EQ(fs::read_symlink(new_data / "link"), "notes.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_data / "sock")));
  // The folder is read-only and yet has its file, so the mode must be set after the content is
  // written.
  EXPECT_EQ(mode_of(new_data / "readonly"), 0555u);
  EXPECT_EQ(read_file(new_data / "readonly" / "f.txt"), "ro");
  EXPECT_EQ(mode_of(new_cookies), 0600u);
  EXPECT_EQ(read_file(new_web / "LocalStorage" / "file.db"), "12345678");
  EXPECT_EQ(mode_of(new_data / "bin" / "velkos-agent-event"), 0755u);
  EXPECT_NE(read_file(new_data / "bin" / "velkos-agent-event"), "old script") << "a fresh script naming the new folder";
  // The quoted path of the script in the new folder must now stand in the settings.
  EXPECT_NE(read_file(home / ".claude" / "settings.json").find(script), std::string::npos);
  EXPECT_FALSE(fs::exists(new_web.string() + ".velk-copying"));

  // Copied, never moved or changed.
  EXPECT_EQ(before, std::make_tuple(snapshot(old_data), snapshot(old_web), read_file(old_cookies)));

  // Once the marker is there, nothing more happens.
  fs::remove_all(new_web);
  auto again = migrate::carry(home, previous, kCurrent, fixed_clock());
  ASSERT_TRUE(again.ok());
  // The web place was removed just before, so a second copy would be visible; the marker alone is
  // enough to stop it.
  EXPECT_FALSE(again.value());
  EXPECT_FALSE(fs::exists(new_web));
}

TEST_F(Migration, RunOnceSaysWhatItDidOnce) {
  previous_installation();
  // The new identifier already has a web place of its own, and that must win over the old one.
  write_file(new_web / "own.db", "mine");
  const std::string h = home.string();
  // Places copied are named first, then those kept, then the hooks. The web place counts as kept,
  // and the others are copied all the same.
  EXPECT_EQ(run_once_output(), "[migrate] copied Data: " + h + "/.local/share/" + previous + " \u2192 " + h +
                                   "/.local/share/app.velk.test (5 files, 22 bytes, 1 skipped)\n"
                                   "[migrate] copied Cookies: " +
                                   h + "/Library/HTTPStorages/" + previous + ".binarycookies \u2192 " + h +
                                   "/Library/HTTPStorages/app.velk.test.binarycookies (1 files, 6 bytes, 0 skipped)\n"
                                   "[migrate] kept Web: app.velk.test has its own already\n"
                                   "[migrate] claude run the new hook\n");
  EXPECT_EQ(read_file(new_web / "own.db"), "mine");
  // Nothing of the old web place is mixed into the one that was kept.
  EXPECT_FALSE(fs::exists(new_web / "LocalStorage"));
  EXPECT_EQ(run_once_output(), "") << "the marker ends it";
}

TEST_F(Migration, SilentOrWaitingCases) {
  previous_installation();
  // The same identifier: nothing at all.
  auto same = migrate::carry(home, previous, previous, fixed_clock());
  ASSERT_TRUE(same.ok());
  // Source and target would be the same folders, so the answer is the empty value and not an
  // error.
  EXPECT_FALSE(same.value());

  // HOME missing or relative.
  ::unsetenv("HOME");
  migrate::run_once(kCurrent);
  ::setenv("HOME", "relative", 1);
  migrate::run_once(kCurrent);
  // Without an absolute home there is no place to write to, and both calls above must leave the
  // data folder uncreated.
  EXPECT_FALSE(fs::exists(new_data));

  // The previous app still runs: one line, nothing copied, no marker.
  platform::stand_in::set_workspace({{.pid = 4242, .bundle_id = previous, .name = "Velk"}});
  // A workspace entry with the previous identifier is enough to hold the carry back. As no marker
  // is written, a later launch tries again.
  EXPECT_EQ(run_once_output(), "[migrate] " + previous + " is still running: its data is copied once it has quit\n");
  EXPECT_FALSE(fs::exists(new_data));
}

TEST_F(Migration, AFreshInstallWritesAnEmptyRecord) {
  // The marker is written even when there was nothing to copy, so later launches need not look
  // again.
  EXPECT_EQ(run_once_output(), "[migrate] nothing of " + previous + " to copy\n");
  const std::string text = read_file(marker);
  EXPECT_NE(text.find("  \"copied\": [],\n  \"kept\": [],\n  \"hooks\": [],\n  \"hookProblems\": []\n}\n"),
            std::string::npos)
      << text;
}

TEST_F(Migration, AStoppedCarryGoesOnNextLaunch) {
  previous_installation();
  // A web place that cannot be read: a link to itself.
  fs::create_directories(old_web.parent_path());
  fs::remove_all(old_web);
  // A link that leads to itself fails to resolve however often it is followed. The web place comes
  // second, after the data and before the cookies, so the failure falls in the middle of the
  // carry.
  fs::create_symlink(old_web.filename(), old_web);
  const std::string h = home.string();
  EXPECT_EQ(run_once_output(), "[migrate] stopped, to go on next launch: copying " + old_web.string() + " to " +
                                   new_web.string() + ": Too many levels of symbolic links\n");
  EXPECT_TRUE(fs::exists(new_data / "notes.txt")) << "the data place stays carried";
  // The unfinished copy is cleared away, so nothing half done is left under either name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_web.string() + ".velk-copying")));
  // Without the marker the next launch tries again.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(new_cookies)) << "later places are not tried";

  fs::remove(old_web);
  write_file(old_web / "file.db", "web");
  auto next = migrate::carry(home, previous, kCurrent, fixed_clock());
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_TRUE(next.value());
  // The data went over the first time, so it is found in place and kept; web and cookies are the
  // two copied now.
  ASSERT_EQ(next.value()->kept.size(), 1u);
  EXPECT_EQ(next.value()->kept[0].kind, migrate::Place::Data);
  ASSERT_EQ(next.value()->copied.size(), 2u);
  EXPECT_TRUE(next.value()->hooks.empty()) << "the hooks moved with the data, the first time";
  EXPECT_NE(read_file(marker).find("\"kept\": [\n    \"data\"\n  ]"), std::string::npos);
  EXPECT_EQ(read_file(new_web / "file.db"), "web");
}

TEST_F(Migration, ALeftoverStagingCopyGoesAndLinkedPlacesAreFollowed) {
  // The data place is a link to the real folder: its content is copied.
  write_file(tmp / "real data" / "a.txt", "A");
  fs::create_directories(old_data.parent_path());
  // The old place itself is a link. It is followed here, while links inside a place are copied as
  // links.
  fs::create_symlink(tmp / "real data", old_data);
  const fs::path staging = new_data.string() + ".velk-copying";
  // Left by a carry that was cut off. If it were built upon, its junk would end up in the new data
  // folder.
  write_file(staging / "stale" / "junk", "junk");
  // Without the right to write, the entries of a folder cannot be deleted by its owner, so
  // clearing has to give that right back first.
  fs::permissions(staging / "stale", fs::perms(0500));

  auto r = migrate::carry(home, previous, kCurrent, fixed_clock());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(staging));
  // The new place must be a folder of its own; a copied link would leave both installations
  // sharing one.
  EXPECT_FALSE(fs::is_symlink(new_data));
  EXPECT_EQ(snapshot(new_data).count("stale"), 0u);
  EXPECT_EQ(read_file(new_data / "a.txt"), "A");
  EXPECT_TRUE(r.value()->hooks.empty() && r.value()->hook_problems.empty()) << "no hook script, no re-pointing";
}

TEST_F(Migration, ADeepTreeIsWalkedWithoutRecursion) {
  fs::path deep = old_web;
  // Two hundred folders inside each other, with a single file at the bottom.
  for (int i = 0; i < 200; ++i) deep /= "d";
  write_file(deep / "bottom.txt", "b");
  migrate::Counts counts;
  auto r = migrate::copy_tree(old_web, tmp / "copy", counts, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(tmp / "copy" / deep.lexically_relative(old_web) / "bottom.txt"), "b");
  // Folders are not counted, only the file at the bottom.
  EXPECT_EQ(counts.files, 1u);
  // Clearing has to manage the same depth as copying.
  ASSERT_TRUE(migrate::clear(tmp / "copy").ok());
  EXPECT_FALSE(migrate::there(tmp / "copy"));
}

TEST_F(Migration, FilesAreCopiedByteForByteWhateverTheirSize) {
  // Around the sizes a copy moves at once, and a file whose size the system
  // gives as 0 while it reads as text (as files of /proc do).
  std::map<std::string, std::string> files;
  // An empty file, a single byte, one less and one more than 64 KiB, 64 KiB itself, and a little
  // over 1 MiB, so that whole and partial blocks both occur.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{(1 << 20) + 3}}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 65536: the byte at 65536 is 12
    // further on, modulo 251, than the byte at 0. A block written twice or in the wrong place
    // therefore shows. The size in the sum makes the files differ from each other.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) % 251);
    files["f" + std::to_string(size)] = bytes;
    write_file(old_data / ("f" + std::to_string(size)), bytes);
  }
  migrate::Counts counts;
  ASSERT_TRUE(migrate::copy_tree(old_data, tmp / "copy", counts, true).ok());
  // Compared inside EXPECT_TRUE, so a failure names the file instead of printing up to a megabyte
  // of bytes.
  for (const auto& [name, bytes] : files) EXPECT_TRUE(read_file(tmp / "copy" / name) == bytes) << name;
  EXPECT_EQ(counts.files, files.size());

  migrate::Counts status_counts;
  ASSERT_TRUE(migrate::copy_tree("/proc/self/status", tmp / "status", status_counts, true).ok());
  EXPECT_TRUE(read_file(tmp / "status").starts_with("Name:")) << read_file(tmp / "status");
  // The count must come from the bytes read, because the size the system gives for this file is 0.
  EXPECT_EQ(status_counts.bytes, read_file(tmp / "status").size());
}

TEST_F(Migration, UnreadableFoldersAreLeftOutAndReadOnlyOnesFilledFirst) {
  write_file(old_data / "ok.txt", "ok");
  write_file(old_data / "locked" / "secret.txt", "s");
  write_file(old_data / "readonly" / "f.txt", "ro");
  fs::permissions(tmp.path(), fs::perms(0755));
  // The content has to belong to the user who will run the carry, and root would not be stopped by
  // the modes set below.
  files_support::give_to_unprivileged(tmp.path());
  // Set last, once everything is written and handed over, since the folder cannot be entered after
  // this.
  fs::permissions(old_data / "locked", fs::perms(0));
  fs::permissions(old_data / "readonly", fs::perms(0555));

  const int status = files_support::as_unprivileged([&] {
    auto r = migrate::carry(home, previous, kCurrent, fixed_clock());
    if (!r.ok()) {
      std::fprintf(stderr, "carry failed: %s\n", r.error().c_str());
      return 1;
    }
    const auto& data = r.value()->copied.at(0).counts;
    // The two files are ok.txt and f.txt. The locked folder is one skipped entry, and the file
    // inside it is not counted, as it was never seen.
    if (data.files != 2 || data.skipped != 1 || data.left_out.size() != 1) return 2;
    // What was left out is recorded with its full path and the reason, so the user can be told.
    if (data.left_out[0] != (old_data / "locked").string() + ": Permission denied") return 3;
    if (read_file(new_data / "readonly" / "f.txt") != "ro" || mode_of(new_data / "readonly") != 0555) return 4;
    if (fs::exists(fs::symlink_status(new_data / "locked")) || read_file(new_data / "ok.txt") != "ok") return 5;
    // A folder that cannot be read does not stop the carry, and the marker is written. Each number
    // returned here names the check that failed.
    return fs::exists(marker) ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(mode_of(old_data / "locked"), 0u) << "the previous installation is not touched";
}

namespace {

// Runs `check` in a child process, whose descriptor limit it may lower;
// answers the child's exit status.
int in_child(const std::function<int()>& check) {
  // The child gets its own copy of memory and limits, so a lowered limit ends with it and the
  // other tests keep theirs.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // Leaves without destructors or exit handlers; otherwise the child would remove the temporary
  // folder the parent still needs.
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 and the signal's number, such as 134 for an abort, which
  // no check in this file returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lowers the soft descriptor limit so that exactly `free` more descriptors
// can be opened; answers the limit it replaced.
rlimit leave_free(int free) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int fd = 0;
  // Counts the closed numbers from 0 up until `free` of them are found. With 0, 1, 2 and 4 open
  // and `free` at 3, those are 3, 5 and 6.
  for (int seen = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++seen == free) break;
  }
  rlimit low = old;
  // The limit is one above the highest number allowed, 7 in that example. Only the soft limit
  // changes, so it can be raised again afterwards.
  low.rlim_cur = static_cast<rlim_t>(fd + 1);
  ::setrlimit(RLIMIT_NOFILE, &low);
  return old;
}

}  // namespace

TEST_F(Migration, ATreeDeeperThanTheDescriptorLimitIsCopiedWhole) {
  fs::path deep = old_data;
  // Far deeper than the 64 descriptors allowed below, so the walk cannot keep every folder on its
  // way open.
  for (int i = 0; i < 300; ++i) deep /= "d";
  write_file(deep / "bottom.txt", "b");
  // A second file near the top: the walk must not lose the upper folders while it is down at the
  // bottom.
  write_file(old_data / "d" / "d" / "side.txt", "s");
  const int status = in_child([&] {
    // Both limits are lowered, so the copy cannot help itself by raising the soft one.
    rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
    auto r = migrate::carry(home, previous, kCurrent, fixed_clock());
    if (!r.ok()) {
      std::fprintf(stderr, "carry failed: %s\n", r.error().c_str());
      return 1;
    }
    const auto& data = r.value()->copied.at(0).counts;
    // Two files and nothing skipped: a folder that could not be opened for want of descriptors
    // would show up here.
    if (data.files != 2 || data.skipped != 0) return 2;
    if (read_file(new_data / deep.lexically_relative(old_data) / "bottom.txt") != "b") return 3;
    if (read_file(new_data / "d" / "d" / "side.txt") != "s") return 4;
    return fs::exists(marker) ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Migration, RunningOutOfDescriptorsStopsTheCarryAndTheNextLaunchGoesOn) {
  write_file(old_data / "sub" / "file.txt", "f");
  const int status = in_child([&] {
    // Enough for the place's own folder and one below it, not for reading that one.
    const rlimit old = leave_free(3);
    auto r = migrate::carry(home, previous, kCurrent, fixed_clock());
    ::setrlimit(RLIMIT_NOFILE, &old);
    // The old limit is back by now, as the checks from here on need to open files themselves.
    if (r.ok()) return 1;
    // Too few descriptors is a passing state, so it must stop the carry, unlike a folder without
    // permission, which is left out for good.
    if (r.error() != "copying " + old_data.string() + " to " + new_data.string() + ": Too many open files") {
      std::fprintf(stderr, "unexpected: %s\n", r.error().c_str());
      return 2;
    }
    // Neither a marker nor a partial data folder may remain, or the next launch would take the
    // data as done.
    if (fs::exists(marker) || fs::exists(new_data)) return 3;
    // The next launch, with descriptors to spare.
    auto next = migrate::carry(home, previous, kCurrent, fixed_clock());
    // The second carry has to do the work, so an empty value is as wrong here as an error.
    if (!next.ok() || !next.value()) return 4;
    if (read_file(new_data / "sub" / "file.txt") != "f") return 5;
    if (fs::exists(fs::symlink_status(new_data.string() + ".velk-copying"))) return 6;
    return fs::exists(marker) ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Migration, ACopyIsCheckedWholeBeforeItGoesInPlace) {
  write_file(old_data / "a.txt", "aaaa");
  write_file(old_data / "sub" / "b.txt", "bb");
  write_file(old_data / "sub" / "deeper" / "c.txt", "c");
  fs::create_symlink("a.txt", old_data / "sub" / "link");
  const fs::path copy = tmp / "copy";
  // What else than the copy itself can be at a path: what another copy
  // working in the same place leaves.
  struct Case {
    const char* what;
    // Run between the copy and the check, so it changes the copy and leaves the source alone.
    std::function<void()> spoil;
    std::string error;  // empty: the copy is whole
  } cases[] = {
      {"untouched", [] {}, ""},
      {"a file gone", [&] { fs::remove(copy / "sub" / "b.txt"); }, "sub/b.txt: No such file or directory"},
      {"a file cut short", [&] { fs::resize_file(copy / "a.txt", 2); }, "a.txt: 2 bytes in the copy, 4 copied"},
      {"a link gone", [&] { fs::remove(copy / "sub" / "link"); }, "sub/link: No such file or directory"},
      {"a link made a file", [&] { fs::remove(copy / "sub" / "link"), write_file(copy / "sub" / "link", "x"); },
       "sub/link: not the link that was copied"},
      {"a folder gone", [&] { fs::remove_all(copy / "sub" / "deeper"); }, "sub/deeper: No such file or directory"},
      {"a file made a folder", [&] { fs::remove(copy / "a.txt"), fs::create_directory(copy / "a.txt"); },
       "a.txt: not the file that was copied"},
      {"an extra file", [&] { write_file(copy / "extra.txt", "e"); }, ""},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so the damage of one does not reach the next.
    ASSERT_TRUE(migrate::clear(copy).ok());
    migrate::Counts counts;
    // Filled while copying and compared with the copy afterwards: what was made, and how many
    // bytes each file got.
    migrate::Made made;
    ASSERT_TRUE(migrate::copy_tree(old_data, copy, counts, true, &made).ok());
    c.spoil();
    auto checked = migrate::check_copy(copy, made);
    // Only what the record names is checked. The copy of a.txt cut to 2 of its 4 bytes is reported
    // with both numbers, while an extra file passes unnoticed.
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error) << c.what;
  }

  // One file, as the cookies are.
  write_file(old_cookies, "cookie");
  // The path holds a folder from the last case, which has to go before a single file can take its
  // place.
  ASSERT_TRUE(migrate::clear(copy).ok());
  migrate::Counts counts;
  migrate::Made made;
  ASSERT_TRUE(migrate::copy_tree(old_cookies, copy, counts, true, &made).ok());
  EXPECT_TRUE(migrate::check_copy(copy, made).ok());
  fs::resize_file(copy, 1);
  auto checked = migrate::check_copy(copy, made);
  ASSERT_FALSE(checked.ok());
  // With a single file there is no path below the root to name, so the message gives the full path
  // of the copy.
  EXPECT_EQ(checked.error(), copy.string() + ": 1 bytes in the copy, 6 copied");
}

TEST_F(Migration, TheCheckWalksATreeDeeperThanTheDescriptorLimit) {
  fs::path deep = old_data;
  for (int i = 0; i < 300; ++i) deep /= "d";
  write_file(deep / "bottom.txt", "b");
  write_file(old_data / "d" / "d" / "side.txt", "s");
  const fs::path copy = tmp / "copy";
  // The file 300 folders down in the copy, which is spoiled later to prove that the check gets
  // that far.
  const fs::path bottom = copy / deep.lexically_relative(old_data) / "bottom.txt";
  const int status = in_child([&] {
    rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
    migrate::Counts counts;
    migrate::Made made;
    if (!migrate::copy_tree(old_data, copy, counts, true, &made).ok()) return 1;
    // The whole copy must pass first, under the low limit, so that the later failure can only come
    // from the truncation.
    if (auto r = migrate::check_copy(copy, made); !r.ok()) {
      std::fprintf(stderr, "check failed: %s\n", r.error().c_str());
      return 2;
    }
    ::truncate(bottom.c_str(), 0);
    auto spoiled = migrate::check_copy(copy, made);
    // One byte was copied and none is left. Finding that means the check reached the bottom file
    // instead of stopping early and calling the copy whole.
    return !spoiled.ok() && spoiled.error().ends_with("/d/bottom.txt: 0 bytes in the copy, 1 copied") ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}
