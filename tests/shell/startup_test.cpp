/*
 * Checks the steps that bring the program up and down: claiming the single running copy through a
 * lock file, holding the page port, building the configuration, waiting for the local server,
 * setting up the windows and the tray, and quitting. Sockets and lock files are real ones. Waits
 * run on a manual clock, so a test decides when a retry happens and seconds pass at once. Some
 * tests change environment variables of the whole process and put them back before they end. Steps
 * that end the program are run as death tests in a child process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <typeindex>

#include <fmt/format.h>

#include "audio/system_tap.h"
#include "clock_support.h"
#include "common/subsystem.h"
#include "files_support.h"
#include "manifest/pages.h"
#include "own_network.h"
#include "platform/folders.h"
#include "program/wire.h"
#include "screen/outline.h"
#include "screen/watched_field.h"
#include "shell/instance.h"
#include "shell/link_channel.h"
#include "shell/startup.h"
#include "shell/states.h"
#include "shell/tray.h"
#include "support.h"
#include "toolkit/page_server.h"

using testing_support::free_port;
using testing_support::make_app;
using testing_support::window;

namespace {

// A listener held by the test, as another program would hold the port.
struct Listener {
  // Binds the IPv4 loopback alone, so the same port stays free on ::1. A failure is recorded but
  // does not stop the test.
  explicit Listener(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) ADD_FAILURE() << "listen";
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
};

// Takes numeric addresses only, no names; the value is read even after a failed parse, so the host
// must be right.
tk::SocketAddress address(const char* host, uint16_t port) {
  auto a = tk::numeric_address(host, port);
  EXPECT_TRUE(a.ok()) << host;
  return a.value();
}

}  // namespace

TEST(PortCheck, NamesTheTakenIpv4AddressWhenIpv6IsFree) {
  const uint16_t port = free_port();
  Listener taken(port);
  // The free ::1 comes first and is bound before the taken address is met, so the check also has
  // to let go of a socket it already holds.
  const auto held = shell::hold_port({address("::1", port), address("127.0.0.1", port)});
  ASSERT_TRUE(held.taken);
  EXPECT_EQ(*held.taken, "Velk: another program is already listening on 127.0.0.1:" + std::to_string(port) +
                             ", the address VelkOS loads its window from; quit it and open VelkOS again");
  EXPECT_TRUE(held.sockets.empty()) << "nothing is kept once an address is in use";
}

TEST(PortCheck, WritesIpv6AddressesInBrackets) {
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(address("::1", 24752).display, "[::1]:24752");
  EXPECT_EQ(address("127.0.0.1", 24752).display, "127.0.0.1:24752");
}

TEST(PortCheck, OtherBindErrorsAndNoAddressesPass) {
  // In a network of its own the machine has the loopback alone, so another
  // address cannot be bound: the bind fails, but not as "in use".
  testing_support::in_own_network({}, [] {
    const uint16_t port = free_port();
    // Both addresses come from the range reserved for documentation. Their binds fail for want of
    // such an address on the machine, which says nothing about another program, so the start may
    // go on with no socket.
    const auto elsewhere = shell::hold_port({address("192.0.2.1", port), address("192.0.2.2", port)});
    EXPECT_FALSE(elsewhere.taken);
    EXPECT_TRUE(elsewhere.sockets.empty());
    const auto none = shell::hold_port({});
    EXPECT_FALSE(none.taken);
    EXPECT_TRUE(none.sockets.empty());
    // A failed address does not end the check: the loopback after it is still bound and kept,
    // which gives the one socket.
    const auto one = shell::hold_port({address("192.0.2.1", port), address("127.0.0.1", port)});
    EXPECT_FALSE(one.taken);
    EXPECT_EQ(one.sockets.size(), 1u);
  });
}

TEST(PortCheck, CoversWhatTheResolverGaveThenBothLoopbacksEachOnce) {
  struct Case {
    std::vector<const char*> resolved;
    std::vector<std::string> checked;
  } cases[] = {
      {{"127.0.0.1"}, {"127.0.0.1:24752", "[::1]:24752"}},
      {{"::1"}, {"[::1]:24752", "127.0.0.1:24752"}},
      {{"::1", "127.0.0.1"}, {"[::1]:24752", "127.0.0.1:24752"}},
      {{}, {"127.0.0.1:24752", "[::1]:24752"}},
      {{"127.0.0.1", "::1", "127.0.0.1", "::1"}, {"127.0.0.1:24752", "[::1]:24752"}},
      {{"127.0.1.1", "::1"}, {"127.0.1.1:24752", "[::1]:24752", "127.0.0.1:24752"}},
  };
  for (const auto& c : cases) {
    std::vector<tk::SocketAddress> resolved;
    for (const char* host : c.resolved) resolved.push_back(address(host, 24752));
    std::vector<std::string> checked;
    for (const auto& a : shell::port_check_addresses(resolved, 24752)) checked.push_back(a.display);
    EXPECT_EQ(checked, c.checked) << testing::PrintToString(c.resolved);
  }
}

TEST(PortCheck, KeepsItsSocketsListeningSoNoOneElseCanTakeTheAddresses) {
  const uint16_t port = free_port();
  // The sockets come back in the order of the addresses, so index 1 is the IPv6 one when it is
  // looked at below.
  const auto held = shell::hold_port({address("127.0.0.1", port), address("::1", port)});
  ASSERT_FALSE(held.taken) << *held.taken;
  ASSERT_EQ(held.sockets.size(), 2u);
  for (const auto& socket : held.sockets) {
    const int fd = socket.get();
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length), 0);
    EXPECT_EQ(value, 1) << "listening from the check on";
    // Without close-on-exec a program started from here would inherit the socket and could keep
    // the port taken after this one ends.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    // The call overwrites the length with what it wrote, so it is set again before each use.
    length = sizeof(value);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, &length), 0);
    EXPECT_GT(value, 0) << "a connection is handed over with its request";
  }
  int v6only = 0;
  socklen_t length = sizeof(v6only);
  ASSERT_EQ(::getsockopt(held.sockets[1].get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  // The IPv6 socket takes no IPv4 connections; those belong to the other one.
  EXPECT_EQ(v6only, 1);

  // Another program cannot share an address, however it asks: the address
  // itself or every address, IPv4 alone or both.
  struct Other {
    const char* host;
    int v6only;
  } others[] = {{"127.0.0.1", 0}, {"::1", 1}, {"0.0.0.0", 0}, {"::", 0}, {"::", 1}};
  for (const auto& o : others) {
    const auto a = address(o.host, port);
    velk::Fd other(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Both options must be set before the bind to count. They are the ways to ask for a shared
    // address: on Linux SO_REUSEADDR does not get past a listening socket, and SO_REUSEPORT needs
    // the option on both sides.
    const int yes = 1;
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    if (a.storage.ss_family == AF_INET6)
      ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &o.v6only, sizeof(o.v6only));
    const int bound = ::bind(other.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    // Read at once, because the checks that follow may make calls that change errno.
    const int error = errno;
    EXPECT_NE(bound, 0) << o.host << " v6only " << o.v6only;
    EXPECT_EQ(error, EADDRINUSE) << o.host << " v6only " << o.v6only;
  }
  // A client that comes before the page server serves waits, and is not refused.
  velk::Fd client(testing_support::connect_loopback(port));
  // Nothing has accepted this connection. The kernel completes it because the socket is already
  // listening.
  EXPECT_TRUE(client.ok());
}

// In the threadsafe style the child runs this test again from its start, so it may pick another
// free port and hold that one. The pattern therefore accepts any digits for the port. Names under
// .invalid are reserved and do not resolve, which is the second way to end with status 1.
TEST(PortCheckDeathTest, TakenPortExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint16_t port = free_port();
  Listener taken(port);
  EXPECT_EXIT(shell::check_port("localhost", port), ::testing::ExitedWithCode(1),
              "Velk: another program is already listening on 127\\.0\\.0\\.1:[0-9]+, the address VelkOS loads");
  EXPECT_EXIT(shell::check_port("no-such-host.invalid", port), ::testing::ExitedWithCode(1),
              "Velk: could not resolve localhost: ");
}

namespace {

namespace fs = std::filesystem;
// Lock file, link socket and data folder are all named after this, so the tests share one set of
// names and each must leave its lock free.
constexpr std::string_view kClaimed = "app.velk.claim-test";

// The lock as the running copy holds it.
velk::Fd hold_lock() {
  auto path = instance::lock_path(kClaimed);
  EXPECT_TRUE(path.ok()) << path.error();
  auto lock = instance::try_lock(path.value());
  EXPECT_TRUE(lock.ok() && lock.value()) << "the lock is free";
  return lock.ok() && lock.value() ? std::move(*lock.value()) : velk::Fd();
}

// Reads the runtime folder without a check, so the tests that use it need one.
fs::path channel_socket() { return *platform::private_runtime_dir() / fmt::format("{}.links", kClaimed); }

std::string port_check_line() {
  auto addresses = tk::resolve("localhost", shell::kPagePort);
  EXPECT_TRUE(addresses.ok() && !addresses.value().empty());
  return shell::port_taken_message(addresses.value().front().display) + "\n";
}

}  // namespace

// The later claims run in the same process as the first and are refused all the same. The line
// they print is the port check's, although no port is taken here.
TEST(ClaimInstance, TheFirstStartHoldsTheLockAndLaterOnesEndAsThePortCheckDoes) {
  auto first = shell::claim_instance(kClaimed, {}, std::nullopt);
  ASSERT_TRUE(first.go_on);
  ASSERT_TRUE(first.lock.ok());
  EXPECT_EQ(instance::lock_path(kClaimed).value(),
            fs::path(std::getenv("XDG_RUNTIME_DIR")) / "app.velk.claim-test.lock");
  EXPECT_FALSE(fs::exists(*platform::app_data_dir(kClaimed))) << "the migration needs the data folder absent";
  EXPECT_EQ(::fcntl(first.lock.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no program it starts keeps the lock";

  // Without links, or with links and no channel to take them.
  for (const std::vector<std::string>& opened : {std::vector<std::string>{}, {"velkos://talk"}}) {
    ::testing::internal::CaptureStderr();
    auto second = shell::claim_instance(kClaimed, opened, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), port_check_line());
    EXPECT_FALSE(second.go_on);
    // A refused claim carries no lock, so nothing is left to release before the next try.
    EXPECT_FALSE(second.lock.ok());
    EXPECT_EQ(second.status, 1);
  }

  // Closing the descriptor gives the lock up, and the next claim succeeds at once.
  first.lock.reset();
  auto after = shell::claim_instance(kClaimed, {}, std::nullopt);
  EXPECT_TRUE(after.go_on && after.lock.ok()) << "a copy that ended leaves its place";
}

TEST(ClaimInstance, ALinkWaitsForTheRunningCopyToListen) {
  // Taken before the claim starts; with a free lock the claim would simply go on and never look
  // for a channel.
  velk::Fd running = hold_lock();
  velk::ManualClock clock;
  // The claim blocks on the clock between tries, so it needs a thread of its own while the test
  // moves the time.
  auto claimed = std::async(std::launch::async, [&] {
    return shell::claim_instance(kClaimed, {"velkos://ask?q=1"}, channel_socket(), shell::kHandOverWait, clock);
  });
  // The running copy is still migrating: nothing listens on the first try.
  ASSERT_TRUE(clock.await_waits(1));
  // The callback may run on another thread than the test, so the list is read and written under
  // this lock.
  std::mutex mu;
  std::vector<std::string> delivered;
  auto channel = links::Channel::listen(channel_socket(), [&](std::vector<std::string> urls) {
    std::lock_guard lock(mu);
    delivered = std::move(urls);
  });
  ASSERT_TRUE(channel);
  // One retry step is enough: the second try finds the channel.
  clock.advance(shell::kHandOverRetry);
  auto claim = claimed.get();
  EXPECT_FALSE(claim.go_on);
  // The link was handed over, so this copy ends as a success, unlike a refused start with status
  // 1.
  EXPECT_EQ(claim.status, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, std::vector<std::string>{"velkos://ask?q=1"});
}

TEST(ClaimInstance, NoChannelWithinTheWaitEndsWithALinksLine) {
  velk::Fd running = hold_lock();
  velk::ManualClock clock;
  // Each wait now ends at once and moves the clock on by its length, so the 30 seconds cost no
  // real time.
  clock.set_auto_advance(true);
  const auto start = clock.now();
  ::testing::internal::CaptureStderr();
  // The limit passed here is also the one the printed line names. The lock stays held and nothing
  // listens, so each try fails until the time is up.
  auto claim = shell::claim_instance(kClaimed, {"velkos://ask?q=1"}, channel_socket(), std::chrono::seconds(30), clock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[links] the running Velk did not take the links within 30s\n");
  EXPECT_FALSE(claim.go_on);
  EXPECT_EQ(claim.status, 1);
  // The claim must use up the whole wait before it gives in; a lock that is held does not end it
  // early while there are links to hand over.
  EXPECT_GE(clock.now() - start, std::chrono::seconds(30));
}

TEST(ClaimInstance, ACopyThatEndsDuringTheWaitLeavesItsPlaceToTheLink) {
  velk::Fd running = hold_lock();
  velk::ManualClock clock;
  auto claimed = std::async(std::launch::async, [&] {
    return shell::claim_instance(kClaimed, {"velkos://ask?q=1"}, channel_socket(), shell::kHandOverWait, clock);
  });
  ASSERT_TRUE(clock.await_waits(1));
  // The running copy goes away while the claim is between two tries. The next try takes the lock
  // as well as looking for the channel, so this copy goes on with the link itself.
  running.reset();
  clock.advance(shell::kHandOverRetry);
  auto claim = claimed.get();
  EXPECT_TRUE(claim.go_on);
  EXPECT_TRUE(claim.lock.ok());
}

TEST(ClaimInstance, WithoutARuntimeFolderTheLockLivesInAFolderOfThePersonsOwn) {
  files_support::TempDir tmp{"velk-tmpdir"};
  // The variable must be set, as a string cannot be made from null. The values are copied because
  // the pointers from getenv may not survive the changes below.
  const std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_tmp = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved_tmp ? saved_tmp : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The user id is part of the name, so two people who share one temporary folder do not meet: for
  // user 1000 it is app.velk.claim-test-1000.
  const fs::path folder = tmp / fmt::format("{}-{}", kClaimed, ::getuid());

  auto made = instance::lock_path(kClaimed);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), folder / "app.velk.claim-test.lock");
  EXPECT_EQ(files_support::mode_of(folder), 0700u);

  // Ours but open to others: closed again. A link, or another user's: refused.
  fs::permissions(folder, fs::perms(0755));
  EXPECT_TRUE(instance::lock_path(kClaimed).ok());
  // Asking for the path closes the folder again, so the mode is put right on each start and not
  // just when the folder is made.
  EXPECT_EQ(files_support::mode_of(folder), 0700u);
  // This works on an empty folder only. Asking for the path makes the folder but no lock file in
  // it.
  fs::remove(folder);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", folder);
  // Refused although the target belongs to the same user: what counts is that the folder is a
  // link.
  EXPECT_FALSE(instance::lock_path(kClaimed).ok());
  fs::remove(folder);
  // Only root can give a folder to another user, so other users skip this part.
  if (::geteuid() == 0) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), files_support::kNobody, files_support::kNobody), 0);
    auto theirs = instance::lock_path(kClaimed);
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.error(), "it belongs to another user");
  }

  ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  // An unset variable and an empty one are different things, so each is put back in its own way.
  if (saved_tmp) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// The first call finds no folder and must not create one, because the migration relies on its
// absence.
TEST(AppDataFolder, MadePrivateWhenThereAndNeverMade) {
  const fs::path data = *platform::app_data_dir(kClaimed);
  shell::make_app_data_private(kClaimed);
  EXPECT_FALSE(fs::exists(data));
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  shell::make_app_data_private(kClaimed);
  EXPECT_EQ(files_support::mode_of(data), 0700u);
  // Leaves the folder absent again, as the claim test expects to find it.
  fs::remove_all(data);
}

TEST(Configuration, BuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  // The builder runs on the thread that is made for it, so it can measure its own stack. The size
  // is read here after the call has returned its result.
  auto context = shell::build_configuration([&] {
    pthread_attr_t attr;
    // A glibc extension that gives the attributes of a thread that is already running. The
    // standard calls alone only read back an attribute object.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return manifest::build_context(manifest::page_table(), program::command_table().names());
  });
  ASSERT_TRUE(context.ok());
  // At least, not exactly: the system may give a thread more than it was asked for.
  EXPECT_GE(stack, shell::kConfigStack);
  EXPECT_EQ(context.value().config.product_name, "Velk");
}

TEST(ConfigurationDeathTest, APanickingBuilderEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception from the builder ends the program with one fixed line. The pattern is anchored at
  // both ends, so the exception's own text must not appear.
  EXPECT_EXIT(shell::configure_or_exit([]() -> manifest::Context { throw std::runtime_error("bad parse"); }),
              ::testing::ExitedWithCode(101), "^the generated configuration panicked during its creation\n$");
}

TEST(WaitForServer, AcceptingAtTheFirstTryDoesNotSleep) {
  const uint16_t port = free_port();
  Listener server(port);
  velk::ManualClock clock;
  ASSERT_TRUE(shell::wait_for_auth_server("localhost", port, std::chrono::seconds(2), clock).ok());
  // The first try comes before the first wait, so a server that is already up costs no time.
  EXPECT_EQ(clock.waits_begun(), 0u);
}

TEST(WaitForServer, GivesUpOnceMoreThanTheLimitHasPassed) {
  const uint16_t port = free_port();
  velk::ManualClock clock;
  velk::Result<void> r;
  {
    // Moves the clock on by 20 ms for the waits of the call. Its scope closes before the checks,
    // so the clock no longer moves while they read it.
    clock_support::Ticker ticker(clock, std::chrono::milliseconds(20));
    r = shell::wait_for_auth_server("localhost", port, std::chrono::seconds(2), clock);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the local auth server did not bind localhost:" + std::to_string(port) + " within 2s");
  // The 101 tries from 0 to 2000 ms are each followed by a wait, since exactly two seconds is not
  // yet over the limit. The try at 2020 ms is, and it gives up without waiting.
  EXPECT_EQ(clock.waits_begun(), 101u);  // tries at 0, 20, ..., 2000 ms, and one more past the limit
}

// A real page server runs on a free port, because setup waits for the server before it loads the
// main window.
class SetupTest : public ::testing::Test {
 protected:
  // Setup installs the panic hook into the app data folder under HOME.
  void SetUp() override {
    // Stays empty when HOME was not set, so TearDown can tell that from an empty value and remove
    // the variable again.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    port_ = free_port();
    server_ = tk::PageServer::start("localhost", port_, [](std::string_view path) {
      return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy);
    });
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  files_support::TempDir home_;
  std::optional<std::string> old_home_;
  uint16_t port_ = 0;
  std::unique_ptr<tk::PageServer> server_;
};

TEST_F(SetupTest, ShowsMainFromThePageServerWithoutActivatingTheApp) {
  auto h = make_app({window("main")});
  // The program's own parts are wired in before setup runs on the app.
  program::wire(*h.app);
  ASSERT_TRUE(shell::setup_on(*h.app, port_).ok());

  auto main = h.app->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->url, "http://localhost:" + std::to_string(port_) + "/");
  // The window is shown and focused, yet the app does not come to the front by itself; opening the
  // window on request does activate it, as a later test shows.
  EXPECT_FALSE(h.app->activated());
  EXPECT_TRUE(h.backend->accessory());
  EXPECT_TRUE(h.backend->has_tray());

  const std::vector<std::type_index> order{typeid(audio::SystemTap),     typeid(shell::PendingLinks),
                                           typeid(shell::PendingSignIn), typeid(shell::PendingServices),
                                           typeid(shell::NotchState),    typeid(insertion::WatchedField),
                                           typeid(ui::Memory),           typeid(shell::Updates),
                                           typeid(hub::Slots),           typeid(tray::TrayItems),
                                           typeid(tray::TrayStatus),     typeid(tray::TrayPet),
                                           typeid(tray::TrayQuiet),      typeid(tray::TrayPause),
                                           typeid(tray::TrayFocus),      typeid(tray::TrayUpdate)};
  // The whole list is compared, so a state that setup gains, loses or moves has to be changed here
  // too. The tray's states come last.
  EXPECT_EQ(h.app->state_order(), order);
}

TEST_F(SetupTest, WithoutAMainWindowNothingWaitsOrShows) {
  // With the server gone, this can only pass if setup skips the wait when there is no main window.
  server_.reset();  // nothing listens: a wait would fail
  auto h = make_app();
  ASSERT_TRUE(shell::setup_on(*h.app, port_).ok());
  EXPECT_TRUE(h.backend->has_tray());
  EXPECT_FALSE(h.app->has_window("main"));
}

// Each block takes a new app with one call set to fail. A failed tray or navigation is passed on
// as setup's error, while a failed show is let go, since the window can still be opened later.
TEST_F(SetupTest, AFailedTrayOrNavigationEndsSetupAndAFailedShowDoesNot) {
  {
    auto h = make_app({window("main")});
    h.backend->fail_next("set_tray", "no status bar");
    auto r = shell::setup_on(*h.app, port_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no status bar");
  }
  {
    auto h = make_app({window("main")});
    h.backend->fail_next("navigate", "bad url");
    EXPECT_FALSE(shell::setup_on(*h.app, port_).ok());
  }
  {
    auto h = make_app({window("main")});
    h.backend->fail_next("show", "cannot show");
    EXPECT_TRUE(shell::setup_on(*h.app, port_).ok());
  }
}

// The main window hides on a close request, and the request is ignored for the panels: notch and
// pet stay visible. The entry panel was hidden from the start.
TEST(WindowEvents, CloseIsRefusedAndMainOnlyHides) {
  auto h = make_app({window("main", true), window("notch", true), window("pet", true), window("entry", false)});
  for (const char* label : {"main", "notch", "pet", "entry"}) {
    shell::on_window_event(*h.app, label, {tk::WindowEvent::Kind::CloseRequested});
  }
  EXPECT_FALSE(h.app->window("main")->visible);
  EXPECT_TRUE(h.app->window("notch")->visible);
  EXPECT_TRUE(h.app->window("pet")->visible);
  EXPECT_FALSE(h.app->window("entry")->visible);
  // No window was destroyed, so hidden ones can be shown again without being made anew.
  EXPECT_EQ(h.app->window_labels().size(), 4u);

  shell::open_main_window(*h.app);
  EXPECT_TRUE(h.app->window("main")->visible);
  EXPECT_TRUE(h.app->window("main")->focused);
  EXPECT_TRUE(h.app->activated());
}

TEST(RunLoop, QuitEndsWithStatusZeroAfterTheExitSteps) {
  auto h = make_app();
  std::vector<std::string> seen;
  tk::Handlers handlers;
  handlers.setup = [](tk::App& app) -> velk::Result<void> {
    // A tray that cannot be installed ends setup here with its error, before the click is posted.
    VELK_TRY(tray::install_tray(app));
    // A click arrives once the loop runs.
    return app.post_to_main([&app] { app.menu_event("quit"); });
  };
  // Notes the exit event first, then passes each event on to the shell's own handler, as the
  // program would.
  handlers.run_event = [&](tk::App& app, const tk::RunEvent& e) {
    if (e.kind == tk::RunEvent::Kind::Exit) seen.push_back("exit " + std::to_string(e.status));
    shell::on_run_event(app, e);
  };
  // Returns only after the quit click has gone through, so the events collected above are
  // complete. The loop's result is the exit status.
  EXPECT_EQ(h.app->run(std::move(handlers)), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"exit 0"});
  // Once the loop has ended, nothing more is taken onto the main thread.
  EXPECT_FALSE(h.app->post_to_main([] {}).ok());
}

TEST(RunLoopDeathTest, ASetupErrorStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto h = make_app();
  tk::Handlers handlers;
  handlers.setup = [](tk::App&) -> velk::Result<void> { return velk::Err{"the tray would not come"}; };
  // The error from setup does not come back from run: the program ends inside it, with the same
  // status as a failed configuration.
  EXPECT_EXIT(h.app->run(std::move(handlers)), ::testing::ExitedWithCode(101),
              "Failed to setup app: the tray would not come");
}
