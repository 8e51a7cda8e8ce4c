// The program itself, started as a person would start it. These tests use the
// fixed page port, so they run one at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "files_support.h"
#include "own_network.h"
#include "planted.h"
#include "support.h"
#include "toolkit/net.h"
#include "util/fd.h"

extern char** environ;

namespace {

using testing_support::kEventBound;
using testing_support::wait_exit;

struct Started {
  pid_t pid = -1;
  std::filesystem::path err_file;
};

// Which program is started, and a descriptor it gets as its descriptor 3.
struct Launch {
  const char* program = VELK_BINARY;
  int fd3 = -1;
};

// `set` replaces variables of the environment ("NAME=value"); `args` follow
// the program's path.
Started start_velk(const std::vector<std::string>& args = {}, const std::vector<std::string>& set = {},
                   const std::string& tag = "", const Launch& launch = {}) {
  Started s;
  s.err_file = std::filesystem::temp_directory_path() / ("velk-stderr-" + std::to_string(::getpid()) + tag);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (launch.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, launch.fd3, 3);
  // Without a display, whatever the tests run under: the headless backend.
  std::vector<std::string> kept;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
    bool replaced = false;
    for (const auto& n : set) replaced = replaced || v.starts_with(n.substr(0, n.find('=') + 1));
    if (!replaced) kept.emplace_back(v);
  }
  kept.insert(kept.end(), set.begin(), set.end());
  std::vector<char*> env;
  for (auto& v : kept) env.push_back(v.data());
  env.push_back(nullptr);
  std::vector<std::string> words = {launch.program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&s.pid, launch.program, &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends whichever of the started copies still run when the test ends, even
// one that fails half-way.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t pid : pids) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != 0) continue;  // ended and reaped, or not ours
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

bool serves_pages() {
  httplib::Client client("localhost", 24752);
  auto res = client.Get("/");
  // Long enough for a migration under the sanitizers on a busy machine.
  for (const auto end = std::chrono::steady_clock::now() + kEventBound;
       !res && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = client.Get("/");
  }
  return res && res->status == 200;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The line a start prints when the page port is another program's.
std::string port_message() {
  auto addresses = tk::resolve("localhost", 24752);
  if (!addresses.ok() || addresses.value().empty()) return "(localhost does not resolve)";
  return "Velk: another program is already listening on " + addresses.value().front().display +
         ", the address VelkOS loads its window from; quit it and open VelkOS again\n";
}

// A home, data and private runtime folder of its own, removed at the end.
struct Home {
  std::filesystem::path root;
  std::vector<std::string> env;

  Home() {
    char dir[] = "/tmp/velk-program-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    root = dir;
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms(0700));
    env = {"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
           "XDG_DATA_HOME=" + (root / "home" / "data").string(),
           "XDG_CONFIG_HOME=" + (root / "home" / "config").string()};
  }
  ~Home() { std::filesystem::remove_all(root); }
  std::filesystem::path data(const std::string& identifier) const { return root / "home" / "data" / identifier; }
};

constexpr const char* kPrevious = "com.velkos.velk";
constexpr const char* kCurrent = "app.velk.desktop";

// What the previous installation left: `count` files of different sizes in
// folders of 100.
std::vector<std::pair<std::string, size_t>> previous_installation(const Home& home, int count) {
  std::vector<std::pair<std::string, size_t>> files;
  for (int i = 0; i < count; ++i) {
    const std::string rel = "f" + std::to_string(i / 100) + "/" + std::to_string(i) + ".txt";
    const auto path = home.data(kPrevious) / rel;
    std::filesystem::create_directories(path.parent_path());
    const size_t size = static_cast<size_t>(i % 37) * 11;
    std::ofstream(path) << std::string(size, 'x');
    files.emplace_back(rel, size);
  }
  return files;
}

// Waits for one byte on `fd`, at most `limit`.
bool byte_within(const velk::Fd& fd, std::chrono::seconds limit) {
  pollfd p{fd.get(), POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1 &&
         ::read(fd.get(), &byte, 1) == 1;
}

// Every file of the previous installation is in the app's own data folder,
// whole, under the one marker, and no staging copy is left.
void expect_carried_whole(const Home& home, const std::vector<std::pair<std::string, size_t>>& files) {
  const auto data = home.data(kCurrent);
  EXPECT_TRUE(std::filesystem::is_regular_file(data / (std::string("moved-from-") + kPrevious + ".json")));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(home.data(kCurrent + std::string(".velk-copying")))));
  size_t missing = 0;
  for (const auto& [rel, size] : files) {
    std::error_code ec;
    if (std::filesystem::file_size(data / rel, ec) != size || ec) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << files.size();
  EXPECT_EQ(mode_of(data), 0700u);
}

}  // namespace

TEST(Program, ServesItsPagesAndStopsCleanlyOnRequest) {
  Started velk = start_velk();
  httplib::Client client("localhost", 24752);
  ASSERT_TRUE(serves_pages()) << "no page on http://localhost:24752/";
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<title>VelkOS</title>"), std::string::npos);
  EXPECT_TRUE(res->has_header("Content-Security-Policy"));

  ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(velk.pid, kEventBound), 0);
  // A fresh home: the one-time migration finds nothing to carry over.
  EXPECT_EQ(read_all(velk.err_file),
            "[migrate] nothing of com.velkos.velk to copy\n[velk] no display; running headless\n");
  std::filesystem::remove(velk.err_file);
}

TEST(Program, AStartLoadsNoneOfTheLibrariesThatWaitForFirstUse) {
  Home home;
  Reaper reaper;
  Started velk = start_velk({}, home.env, "-lazy");
  reaper.pids.push_back(velk.pid);
  ASSERT_TRUE(serves_pages()) << read_all(velk.err_file);
  // Every library mapped once the first page is served.
  std::set<std::string> mapped;
  std::ifstream maps("/proc/" + std::to_string(velk.pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      mapped.insert(line.substr(slash + 1));
  }
  EXPECT_GT(mapped.size(), 1u);
  for (const char* waits : {"libtesseract.", "liblept.", "libgomp.", "libpoppler", "libqpdf.", "libpipewire-",
                            "libphonenumber.", "libprotobuf.", "libcld2.", "libcurl.", "libvelk_"})
    for (const auto& name : mapped) EXPECT_FALSE(name.starts_with(waits)) << name;
  ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(velk.pid, kEventBound), 0);
  std::filesystem::remove(velk.err_file);
}

TEST(Program, ATakenPortStopsItWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(24752);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  Started velk = start_velk();
  EXPECT_EQ(wait_exit(velk.pid, kEventBound), 1);
  EXPECT_EQ(read_all(velk.err_file),
            "Velk: another program is already listening on 127.0.0.1:24752, the address VelkOS loads its window from; "
            "quit it and open VelkOS again\n");
  ::close(fd);
  std::filesystem::remove(velk.err_file);
}

TEST(Program, ASecondStartHandsItsLinkToTheRunningProgram) {
  // A home and a private runtime folder of its own.
  char dir[] = "/tmp/velk-program-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::filesystem::path root = dir;
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms(0700));
  const std::vector<std::string> env = {
      "HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_DATA_HOME=" + (root / "home" / "data").string(), "XDG_CONFIG_HOME=" + (root / "home" / "config").string()};

  Started first = start_velk({}, env, "-first");
  ASSERT_TRUE(serves_pages()) << "no page on http://localhost:24752/";

  // With a link: handed over, and this start ends quietly.
  Started second = start_velk({"velkos://signed-in?code=abc&state=xyz"}, env, "-second");
  EXPECT_EQ(wait_exit(second.pid, kEventBound), 0);
  EXPECT_EQ(read_all(second.err_file), "");

  // Without one: the port check speaks as before.
  Started third = start_velk({}, env, "-third");
  EXPECT_EQ(wait_exit(third.pid, kEventBound), 1);
  EXPECT_NE(read_all(third.err_file).find("is already listening on"), std::string::npos) << read_all(third.err_file);

  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(first.pid, kEventBound), 0);
  EXPECT_NE(read_all(first.err_file).find("[velk] no display; running headless\n"), std::string::npos);
  for (const auto& s : {first, second, third}) std::filesystem::remove(s.err_file);
  std::filesystem::remove_all(root);
}

TEST(Program, TwoStartsAtOnceRunOneCopyThatCarriesEveryFile) {
  Home home;
  const auto files = previous_installation(home, 2000);
  Started a = start_velk({}, home.env, "-a");
  Started b = start_velk({}, home.env, "-b");
  Reaper reaper{{a.pid, b.pid}};

  // The one that does not run ends as the port check does.
  pid_t ended = -1;
  int status = -1;
  for (const auto end = std::chrono::steady_clock::now() + kEventBound;
       ended < 0 && std::chrono::steady_clock::now() < end;) {
    for (pid_t pid : {a.pid, b.pid}) {
      int raw = 0;
      if (ended < 0 && ::waitpid(pid, &raw, WNOHANG) == pid) {
        ended = pid;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
    }
    if (ended < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ended, -1) << "both copies still run";
  const Started& loser = ended == a.pid ? a : b;
  const Started& winner = ended == a.pid ? b : a;
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_all(loser.err_file), port_message());

  ASSERT_TRUE(serves_pages());
  expect_carried_whole(home, files);
  ASSERT_EQ(::kill(winner.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(winner.pid, kEventBound), 0);
  EXPECT_NE(read_all(winner.err_file).find("(2000 files, "), std::string::npos) << read_all(winner.err_file);
  for (const auto& s : {a, b}) std::filesystem::remove(s.err_file);
}

TEST(Program, ALinkOpenedWhileTheFirstCopyMigratesWaitsForIt) {
  Home home;
  const auto files = previous_installation(home, 30);
  // The first copy is held once it has the one-copy lock and the port, before
  // it migrates anything, for as long as the test needs: nothing here races a
  // migration against the links' wait.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  velk::Fd ours(pair[0]), theirs(pair[1]);
  Started first = start_velk({}, home.env, "-first", {VELK_PAUSED_START, theirs.get()});
  theirs.reset();
  Reaper reaper{{first.pid}};
  ASSERT_TRUE(byte_within(ours, kEventBound)) << "no port check passed: " << read_all(first.err_file);
  EXPECT_FALSE(std::filesystem::exists(home.data(kCurrent))) << "it migrated before the pause";

  // Started again with a link. Each look at the lock opens it: the second
  // look is the start trying again after no running copy took its links.
  testing_support::Watch lock(home.root / "run" / (std::string(kCurrent) + ".lock"), IN_OPEN);
  Started second = start_velk({"velkos://ask?q=now"}, home.env, "-second", {});
  reaper.pids.push_back(second.pid);
  ASSERT_GE(lock.seen(2, kEventBound).size(), 2u) << read_all(second.err_file);

  // The first copy migrates now, while the links wait, and then takes them.
  ASSERT_EQ(::write(ours.get(), "g", 1), 1);
  EXPECT_EQ(wait_exit(second.pid, kEventBound), 0);
  EXPECT_EQ(read_all(second.err_file), "");

  ASSERT_TRUE(serves_pages());
  expect_carried_whole(home, files);
  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(first.pid, kEventBound), 0);
  EXPECT_NE(read_all(first.err_file).find("(30 files, "), std::string::npos) << read_all(first.err_file);
  for (const auto& s : {first, second}) std::filesystem::remove(s.err_file);
}

TEST(Program, AnAppDataFolderAlreadyThereIsMadePrivate) {
  Home home;
  std::filesystem::create_directories(home.data(kCurrent));
  std::filesystem::permissions(home.data(kCurrent), std::filesystem::perms(0755));
  Started velk = start_velk({}, home.env);
  Reaper reaper{{velk.pid}};
  ASSERT_TRUE(serves_pages());
  EXPECT_EQ(mode_of(home.data(kCurrent)), 0700u);
  ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(velk.pid, kEventBound), 0);
  std::filesystem::remove(velk.err_file);
}

TEST(Program, TheInstallScriptMakesABundleAndRegistersTheLinkOpener) {
  char dir[] = "/tmp/velk-install-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::filesystem::path root = std::string(dir) + "/a home & more";
  std::filesystem::create_directories(root);
  const std::string command = "env -u XDG_DATA_HOME HOME='" + root.string() +
                              "' PATH=/usr/bin:/bin bash '" VELK_SOURCE_DIR "/scripts/install' '" VELK_BINARY
                              "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto bundle = root / ".local/share/velk/Velk";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(bundle)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"resources", "velk", "velk-bundle"}));
  // The built program, without the debug information that names the build
  // folder.
  const auto stripped = std::filesystem::path(dir) / "stripped";
  ASSERT_EQ(std::system(("strip --strip-debug -o '" + stripped.string() + "' '" VELK_BINARY "'").c_str()), 0);
  EXPECT_TRUE(read_all(bundle / "velk") == read_all(stripped)) << "the bundle's velk is not the one built";
  // Everything else it opens and runs: the display module, the modules it
  // opens on first use, velk-mac and its sound module, velk-mdfind,
  // velk-recognize; the programs runnable, nothing writable by anyone else.
  std::vector<std::string> resources;
  for (const auto& e : std::filesystem::directory_iterator(bundle / "resources")) {
    resources.push_back(e.path().filename());
    const bool program =
        resources.back() == "velk-mac" || resources.back() == "velk-mdfind" || resources.back() == "velk-recognize";
    EXPECT_EQ(mode_of(e.path()), program ? 0755u : 0644u) << e.path();
  }
  std::sort(resources.begin(), resources.end());
  EXPECT_EQ(resources, (std::vector<std::string>{"libvelk_detectors.so", "libvelk_gtk.so", "libvelk_https.so",
                                                 "libvelk_pdf.so", "libvelk_pipewire.so", "velk-mac",
                                                 "velk-mac-audio.so", "velk-mdfind", "velk-recognize"}));
  for (const auto& folder : {bundle, bundle / "resources"}) EXPECT_EQ(mode_of(folder), 0755u) << folder;
  const std::string entry = read_all(root / ".local/share/applications/velkos.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + (bundle / "velk").string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/velkos;\n"), std::string::npos) << entry;

  // Again over its own bundle; never over a folder that holds something else.
  EXPECT_EQ(std::system(command.c_str()), 0);
  // Nor where another user could change what it puts there, since Velk would
  // use none of it.
  std::filesystem::permissions(root, std::filesystem::perms(0777));
  const auto said = std::filesystem::path(dir) / "said";
  EXPECT_NE(std::system((command + " 2>'" + said.string() + "'").c_str()), 0);
  EXPECT_EQ(read_all(said),
            "install: others can write to " + root.string() + ", so Velk would not use what it holds\n");
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  std::ofstream(bundle / "mine.txt") << "mine";
  EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(read_all(bundle / "mine.txt"), "mine");
  std::filesystem::remove_all(dir);
}

// A relative XDG_DATA_HOME counts for nothing, as the program takes it: the
// install goes into $HOME/.local/share and says so in one line; with a
// relative HOME too there is no folder to go into. Started from another
// folder, it makes nothing there, nor under the checkout.
TEST(Program, TheInstallScriptIgnoresARelativeDataFolder) {
  namespace fs = std::filesystem;
  files_support::TempDir scratch("velk-install-relative");
  const fs::path home = fs::canonical(scratch.path()) / "home", here = scratch / "elsewhere";
  fs::create_directories(home);
  fs::create_directories(here);
  // Names of this run's own, under the checkout and the folder it starts in.
  const std::string suffix = std::to_string(::getpid());
  const std::string relative = "velk-relative-share-" + suffix, relative_home = "velk-relative-home-" + suffix;
  struct Row {
    std::string home;
    int status;
    std::string said;
  };
  const Row rows[] = {
      {home.string(), 0,
       "install: XDG_DATA_HOME='" + relative + "' is not an absolute path, so it is ignored: installing into " +
           home.string() + "/.local/share\n"},
      {relative_home, 1,
       "install: neither XDG_DATA_HOME nor HOME is an absolute path, so there is no data folder to install into\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("HOME=" + row.home);
    const std::string command = "cd '" + here.string() + "' && env -i HOME='" + row.home + "' XDG_DATA_HOME='" +
                                relative + "' PATH=/usr/bin:/bin bash '" VELK_SOURCE_DIR "/scripts/install' '" +
                                VELK_BINARY "' >/dev/null 2>'" + (scratch / "said").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), row.status);
    EXPECT_EQ(read_all(scratch / "said"), row.said);
    EXPECT_TRUE(fs::is_empty(here));
    for (const auto& name : {relative, relative_home}) {
      const fs::path made = fs::path(VELK_SOURCE_DIR) / name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
      fs::remove_all(made);  // what a faulty install made there goes with the test
    }
  }
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/velk/Velk/velk"));
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/applications/velkos.desktop"));
}

uid_t owner_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The install into a shared data folder (with the sticky bit) where another
// user made names first; the person reaches the folder through a link of
// their own. Installed by root and by an ordinary user, the install goes only
// into folders of the person's own, reached without a link, and names them so
// in the desktop entry; anything else is refused before a file is written: a
// file of the person's that a link points at stays as it was, and nothing of
// the install is left in the other user's folders.
TEST(Program, TheInstallScriptPutsItsFilesOnlyInFoldersOfThePersonsOwn) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  constexpr uid_t kOther = files_support::kNobody;
  files_support::TempDir scratch("velk-install");
  fs::permissions(scratch.path(), fs::perms(0755));
  // The script and what it installs, where an ordinary user can read them.
  const fs::path kit = scratch / "kit";
  fs::create_directories(kit / "scripts");
  fs::create_directories(kit / "apps/desktop/linux");
  fs::create_directories(kit / "build");
  fs::copy_file(VELK_SOURCE_DIR "/scripts/install", kit / "scripts/install");
  fs::copy_file(VELK_SOURCE_DIR "/apps/desktop/linux/velkos.desktop", kit / "apps/desktop/linux/velkos.desktop");
  for (const char* name : {"velk", "libvelk_gtk.so", "libvelk_pdf.so", "libvelk_pipewire.so", "libvelk_detectors.so",
                           "libvelk_https.so", "velk-mac", "velk-mac-audio.so", "velk-mdfind", "velk-recognize"})
    fs::copy_file(fs::path(VELK_BINARY).parent_path() / name, kit / "build" / name);
  fs::permissions(kit, fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(kit)) fs::permissions(e.path(), fs::perms(0755));

  // What the other user makes: folders anyone may write to, and links.
  const auto theirs = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; };
  const auto their_folder = [&](const fs::path& p) {
    fs::create_directory(p);
    fs::permissions(p, fs::perms(0777));
    theirs(p);
  };
  const auto their_link = [&](const fs::path& to, const fs::path& p) {
    fs::create_symlink(to, p);
    theirs(p);
  };
  struct Row {
    const char* what;
    std::function<void(const fs::path& shared, const fs::path& home, uid_t person)> made_first;
    std::string said;  // {data} is the data folder; empty where the install goes through
  };
  const std::vector<Row> rows = {
      {"velk/ of another user, with a link at the name the program was first written to",
       [&](const fs::path& shared, const fs::path& home, uid_t) {
         their_folder(shared / "velk");
         their_link(home / "notes.txt", shared / "velk/.velk.new");
       },
       "install: {data}/velk belongs to user 65534, who could change what the install puts there\n"},
      {"applications/ of another user, with links at the names the desktop entry was written to",
       [&](const fs::path& shared, const fs::path& home, uid_t) {
         their_folder(shared / "applications");
         for (const char* name : {"velkos.desktop.new", "velkos.desktop"})
           their_link(home / "notes.txt", shared / "applications" / name);
       },
       "install: {data}/applications belongs to user 65534, who could change what the install puts there\n"},
      {"a link of another user's named velk, to a folder of the person's",
       [&](const fs::path& shared, const fs::path& home, uid_t) { their_link(home / "kept", shared / "velk"); },
       "install: {data}/velk is a link, not a folder; move it away first\n"},
      {"the person's own bundle folder, which their group may write to",
       [&](const fs::path& shared, const fs::path&, uid_t person) {
         fs::create_directories(shared / "velk/Velk");
         fs::permissions(shared / "velk/Velk", fs::perms(0775));
         for (const auto& p : {shared / "velk", shared / "velk/Velk"})
           ASSERT_EQ(::lchown(p.c_str(), person, person), 0);
       },
       "install: others can write to {data}/velk/Velk, so they could change what the install puts there\n"},
      {"another user's folder and link beside what the install makes",
       [&](const fs::path& shared, const fs::path& home, uid_t) {
         their_folder(shared / "theirs");
         their_link(home / "kept", shared / "theirs/velk");
       },
       ""},
  };
  struct Person {
    const char* who;
    uid_t uid;
    std::string run;
  };
  const Person people[] = {{"root", 0, ""},
                           {"an ordinary user", 4242, "setpriv --reuid=4242 --regid=4242 --clear-groups "}};
  const std::string notes = "the person's own notes\n";
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& person : people) {
      SCOPED_TRACE(std::string(row.what) + ", installed by " + person.who);
      const fs::path place = scratch / ("place-" + std::to_string(n++));
      const fs::path shared = place / "shared", home = place / "home";
      fs::create_directories(shared);
      fs::create_directories(home / "kept");
      fs::permissions(place, fs::perms(0755));
      fs::permissions(shared, fs::perms(01777));
      std::ofstream(home / "notes.txt") << notes;
      fs::create_symlink(shared, home / "data");
      for (const auto& p : {home, home / "kept", home / "notes.txt", home / "data"})
        ASSERT_EQ(::lchown(p.c_str(), person.uid, person.uid), 0) << p;
      row.made_first(shared, home, person.uid);
      if (::testing::Test::HasFatalFailure()) return;

      const std::string command = person.run + "env -i HOME='" + home.string() + "' XDG_DATA_HOME='" +
                                  (home / "data").string() + "' PATH=/usr/bin:/bin bash '" +
                                  (kit / "scripts/install").string() + "' '" + (kit / "build/velk").string() +
                                  "' >/dev/null 2>'" + (place / "said").string() + "'";
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status)) << status;
      const std::string data = fs::canonical(shared).string();
      const std::string said = read_all(place / "said");
      if (row.said.empty()) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << said;
        EXPECT_EQ(said, "");
        const fs::path bundle = fs::path(data) / "velk/Velk";
        for (const auto& folder :
             {fs::path(data) / "velk", bundle, bundle / "resources", fs::path(data) / "applications"}) {
          EXPECT_EQ(owner_of(folder), person.uid) << folder;
          EXPECT_EQ(mode_of(folder), 0755u) << folder;
        }
        // Nothing left under the scratch names the files were written to.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(data) / "velk")) names.push_back(e.path().filename());
        EXPECT_EQ(names, (std::vector<std::string>{"Velk"}));
        EXPECT_EQ(read_all(bundle / "velk-bundle"), "Velk\n");
        const fs::path desktop = fs::path(data) / "applications/velkos.desktop";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(desktop))) << desktop;
        EXPECT_EQ(owner_of(desktop), person.uid);
        EXPECT_EQ(mode_of(desktop), 0644u);
        const std::string entry = read_all(desktop);
        EXPECT_NE(entry.find("\nExec=\"" + (bundle / "velk").string() + "\" %u\n"), std::string::npos) << entry;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string expected = row.said;
        expected.replace(expected.find("{data}"), 6, data);
        EXPECT_EQ(said, expected);
      }
      EXPECT_EQ(read_all(home / "notes.txt"), notes);
      EXPECT_TRUE(fs::is_empty(home / "kept"));
      for (const auto& e : fs::recursive_directory_iterator(shared)) {
        if (owner_of(e.path().parent_path()) == kOther) {
          EXPECT_EQ(owner_of(e.path()), kOther) << e.path();
        }
      }
    }
  }
}

// A display module of another build, or of none, is found out before any of
// it runs, its constructors included: the program starts without a window
// instead of running that build's code.
TEST(Program, ADisplayModuleOfAnotherBuildIsNotUsed) {
  for (const auto& c : planted::kModules) {
    SCOPED_TRACE(c.why);
    Home home;
    const std::filesystem::path folder = home.root / "build";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(VELK_BINARY, folder / "velk");
    std::filesystem::copy_file(c.file, folder / "libvelk_gtk.so");
    const std::string program = (folder / "velk").string();
    const std::filesystem::path mark = home.root / "planted module loaded";
    std::vector<std::string> env = home.env;
    env.push_back("DISPLAY=:99");
    env.push_back("VELK_TEST_PLANTED_MARK=" + mark.string());
    Started velk = start_velk({}, env, "-other-display", {program.c_str()});
    Reaper reaper{{velk.pid}};
    ASSERT_TRUE(serves_pages()) << read_all(velk.err_file);
    ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(velk.pid, std::chrono::seconds(10)), 0);
    const std::string said = read_all(velk.err_file);
    EXPECT_NE(said.find("[velk] the display module is not used: " + std::string(c.why) + "; running headless\n"),
              std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the planted module's constructor ran";
    std::filesystem::remove(velk.err_file);
  }
}

namespace {

using testing_support::in_own_network;

constexpr uint16_t kPort = 24752;
// Debian's usual hosts file, and ones that know a single loopback.
constexpr const char* kDebianHosts = "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n";

// Whether this network has the address (no IPv6 on some machines).
bool has_address(const char* host) {
  auto at = tk::numeric_address(host, 0);
  if (!at.ok()) return false;
  velk::Fd fd(::socket(at.value().storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.ok() && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at.value().storage), at.value().length) == 0;
}

// Another program on a page address, taking it as far as it may: it would
// share the port if the address's owner let it.
struct Intruder {
  Intruder(const char* host, uint16_t port) {
    auto at = tk::numeric_address(host, port);
    if (!at.ok()) return;
    const auto& a = at.value();
    fd.reset(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    if (a.storage.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    listening =
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 && ::listen(fd.get(), 64) == 0;
  }
  // The ports of the connections that have come to it so far.
  const std::vector<uint16_t>& reached() {
    while (listening) {
      sockaddr_storage peer{};
      socklen_t length = sizeof(peer);
      velk::Fd connection(::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (!connection.ok()) break;
      from.push_back(port_of(peer));
    }
    return from;
  }
  static uint16_t port_of(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }
  velk::Fd fd;
  bool listening = false;
  std::vector<uint16_t> from;
};

enum class Answered { Velk, Other, Nobody };

std::ostream& operator<<(std::ostream& out, Answered a) {
  return out << (a == Answered::Velk ? "velk" : a == Answered::Other ? "the other program" : "nobody");
}

// Who answers "GET /" at one address: velk with its main page, or the other
// program, whose socket is watched all along: the request's connection
// coming to it counts at once.
Answered who_answers(const tk::SocketAddress& at, Intruder& other, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  while (left_ms() > 0) {
    velk::Fd fd(::socket(at.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at.storage), at.length) != 0) {
      // Nothing listens there yet: wait for the other program's event, briefly.
      pollfd p{other.listening ? other.fd.get() : -1, POLLIN, 0};
      ::poll(&p, 1, std::min(20, left_ms()));
      continue;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    const auto came_to_other = [&, port = Intruder::port_of(local)] {
      const auto& from = other.reached();
      return std::find(from.begin(), from.end(), port) != from.end();
    };
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost:24752\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      continue;
    std::string answer;
    for (;;) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {other.listening ? other.fd.get() : -1, POLLIN, 0}};
      if (::poll(p, 2, left_ms()) <= 0) return Answered::Nobody;
      if (p[1].revents && came_to_other()) return Answered::Other;
      if (!p[0].revents) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer.starts_with("HTTP/1.1 200 ") && answer.find("<title>VelkOS</title>") != std::string::npos
               ? Answered::Velk
               : Answered::Nobody;
  }
  return Answered::Nobody;
}

// Every address a page may reach velk at: what "localhost" resolves to, and
// both loopbacks, which a web view's own resolver answers for it.
std::vector<tk::SocketAddress> page_addresses() {
  std::vector<tk::SocketAddress> all;
  if (auto resolved = tk::resolve("localhost", kPort); resolved.ok()) all = resolved.value();
  for (const char* host : {"127.0.0.1", "::1"})
    if (has_address(host)) all.push_back(tk::numeric_address(host, kPort).value());
  return all;
}

}  // namespace

TEST(ProgramPort, AnAddressTakenBetweenTheCheckAndTheServerNeverGetsARequest) {
  for (const char* taken : {"127.0.0.1", "::1"}) {
    in_own_network({.hosts = kDebianHosts}, [&] {
      SCOPED_TRACE(taken);
      if (!has_address(taken)) {
        std::printf("[ note ] no %s here; that case is not run\n", taken);
        return;
      }
      Home home;
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      velk::Fd ours(pair[0]), theirs(pair[1]);
      Started velk = start_velk({}, home.env, "-paused", {VELK_PAUSED_START, theirs.get()});
      theirs.reset();
      Reaper reaper{{velk.pid}};
      ASSERT_TRUE(byte_within(ours, kEventBound)) << "no port check passed: " << read_all(velk.err_file);

      // Between the port check and the page server.
      Intruder other(taken, kPort);
      ASSERT_EQ(::write(ours.get(), "g", 1), 1);

      for (const auto& at : page_addresses()) {
        SCOPED_TRACE(at.display);
        EXPECT_EQ(who_answers(at, other, kEventBound), Answered::Velk);
      }
      EXPECT_TRUE(other.reached().empty()) << "connections came to the other program";
      ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
      EXPECT_EQ(wait_exit(velk.pid, kEventBound), 0);
      EXPECT_EQ(read_all(velk.err_file),
                "[migrate] nothing of com.velkos.velk to copy\n[velk] no display; running headless\n");
      std::filesystem::remove(velk.err_file);
    });
  }
}

TEST(ProgramPort, ALoopbackThatTheHostsFileLeavesOutIsCheckedToo) {
  struct Case {
    const char* hosts;
    const char* taken;
    const char* named;
  } cases[] = {
      {"127.0.0.1\tlocalhost\n", "::1", "[::1]:24752"},
      {"::1\tlocalhost\n", "127.0.0.1", "127.0.0.1:24752"},
  };
  for (const auto& c : cases) {
    in_own_network({.hosts = c.hosts}, [&] {
      SCOPED_TRACE(c.taken);
      if (!has_address("::1")) {
        std::printf("[ note ] no ::1 here; that case is not run\n");
        return;
      }
      Intruder other(c.taken, kPort);
      ASSERT_TRUE(other.listening);
      Home home;
      Started velk = start_velk({}, home.env, "-checked");
      Reaper reaper{{velk.pid}};
      EXPECT_EQ(wait_exit(velk.pid, kEventBound), 1);
      EXPECT_EQ(read_all(velk.err_file), "Velk: another program is already listening on " + std::string(c.named) +
                                             ", the address VelkOS loads its window from; quit it and open VelkOS "
                                             "again\n");
      std::filesystem::remove(velk.err_file);
    });
  }
}

TEST(ProgramPort, WithNoAddressToServeOnTheStartEnds) {
  // No address on the loopback: every bind fails, none as "in use".
  in_own_network({.addresses = false}, [&] {
    Home home;
    Started velk = start_velk({}, home.env, "-unserved");
    Reaper reaper{{velk.pid}};
    EXPECT_EQ(wait_exit(velk.pid, kEventBound), 1);
    EXPECT_EQ(read_all(velk.err_file), "Unable to spawn server: no address\n");
    std::filesystem::remove(velk.err_file);
  });
}
