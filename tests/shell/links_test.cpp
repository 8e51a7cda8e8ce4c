/*
 * Checks how opened addresses reach the pages, first inside the app and then from a second
 * process. `links::opened` sorts them into a sign-in answer and a queue of links, and sends events
 * without content; the pages fetch the rest with `sign_in_take` and `links_take`. From outside,
 * `hand_over` writes links to a Unix socket, and the `Channel` listening there passes them to a
 * callback, which posts them to the main thread for `links::opened`. The channel tests also cover
 * who may own the folder and the socket, who may call, and callers that stay silent.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "files_support.h"
#include "shell/link_channel.h"
#include "shell/links.h"
#include "shell/startup.h"
#include "support.h"

using testing_support::call;
using testing_support::make_shell_app;
using tk::Json;

namespace {

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { h_ = make_shell_app(); }

  void opened(const std::vector<std::string>& urls) { links::opened(*h_.app, urls); }
  // Answers the event names in the order they were sent and clears them. The null payload is part
  // of the rule: a link is never in the event, so a page has to take it.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& s : h_.backend->sent()) {
      EXPECT_EQ(s.label, "main");
      EXPECT_EQ(s.payload, "null");
      out.push_back(s.event);
    }
    h_.backend->clear_sent();
    return out;
  }
  Json take() { return call(*h_.app, "links_take").value().json; }
  // Holds one answer at most and gives null once it has been taken.
  Json take_sign_in() { return call(*h_.app, "sign_in_take").value().json; }

  testing_support::HeadlessApp h_;
};

}  // namespace

TEST_F(LinksTest, MixedDeliveryWakesMainThenQueuesTheLinks) {
  opened(
      {"velkos://talk", "velkos://signed-in?code=abc&state=xyz", "https://example.com/", "velkos://ask?q=what%20now"});
  // The sign-in event comes first although the talk link stands first in the list, and two links
  // still make one event. The https address is in neither place.
  EXPECT_EQ(events(), (std::vector<std::string>{"velkos://signed-in", "velkos://link"}));
  // A sign-in answer brings the main window to the front, since the user comes back from another
  // program.
  EXPECT_TRUE(h_.app->window("main")->visible);
  EXPECT_TRUE(h_.app->window("main")->focused);
  EXPECT_TRUE(h_.app->activated());
  EXPECT_EQ(take_sign_in(), "velkos://signed-in?code=abc&state=xyz");
  EXPECT_EQ(take_sign_in(), nullptr);
  EXPECT_EQ(take(), Json({"velkos://talk", "velkos://ask?q=what%20now"}));
  EXPECT_EQ(take(), Json::array());
}

TEST_F(LinksTest, TheLastSignInAnswerWinsAndNoneBecomesALink) {
  opened({"velkos://signed-in?code=1", "velkos://signed-in?code=2"});
  // Two answers in one delivery make one event, and only the later of them is kept.
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://signed-in"});
  opened({"velkos://signed-in?code=3"});
  // An answer that nobody took is replaced by a newer one, so code 3 is what remains.
  EXPECT_EQ(take_sign_in(), "velkos://signed-in?code=3");
  EXPECT_EQ(take(), Json::array());
}

TEST_F(LinksTest, OnlySixteenWaitAndTheEventStillComes) {
  std::vector<std::string> first;
  for (int i = 0; i < 16; ++i) first.push_back("velkos://ask?q=" + std::to_string(i));
  opened(first);
  // Called only to clear the event of the first sixteen, so the next check sees the one for the
  // late links.
  events();
  opened({"velkos://talk", "velkos://read"});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://link"});
  // Neither late link pushed out an older one: the queue is the first sixteen, unchanged.
  EXPECT_EQ(take(), Json(first));
}

TEST_F(LinksTest, WhatIsAndIsNotALink) {
  opened({"https://example.com/", "file:///tmp/a.txt"});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(take(), Json::array());

  // The scheme is matched in any case and stored in lower case, but the host keeps its capitals,
  // so "Signed-In" is a plain link and not an answer. "signed-in.example" is another host and so a
  // plain link too. The last address is 15 characters over the limit and is dropped, as is the
  // text that is no address.
  opened({"VELKOS://Signed-In?code=1", "velkos:talk", "velkos://signed-in.example", "not a url",
          "velkos://ask?q=" + std::string(links::kMaxLinkLength, 'x')});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://link"});
  EXPECT_EQ(take(), Json({"velkos://Signed-In?code=1", "velkos:talk", "velkos://signed-in.example"}));
  EXPECT_EQ(take_sign_in(), nullptr);
}

TEST_F(LinksTest, TheRunEventHandlerRoutesOpenedLinks) {
  // The same path as a link opened through the system while the app runs: the run event carries
  // the addresses and the handler passes them on.
  shell::on_run_event(*h_.app, tk::RunEvent{tk::RunEvent::Kind::Opened, {"velkos://dictate"}, 0});
  EXPECT_EQ(take(), Json({"velkos://dictate"}));
}

TEST_F(LinksTest, QueueLinksFromTheIntentsModule) {
  // Links from intents enter the same queue and wake the page with the same event as opened ones.
  links::queue_links(*h_.app, {"velkos://focus?minutes=25"});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://link"});
  EXPECT_EQ(take(), Json({"velkos://focus?minutes=25"}));
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_un unix_address(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  return addr;
}

// A links channel at `socket` that keeps every link it is handed.
struct Collecting {
  explicit Collecting(const fs::path& socket)
      : channel(links::Channel::listen(socket, [this](std::vector<std::string> urls) {
          std::lock_guard lock(mu);
          delivered.insert(delivered.end(), urls.begin(), urls.end());
        })) {}
  // Answers a copy made under the lock, as the channel's callback may be adding links at the same
  // moment.
  std::vector<std::string> links() {
    std::lock_guard lock(mu);
    return delivered;
  }
  std::mutex mu;
  std::vector<std::string> delivered;
  // Declared last on purpose: the lock and the list exist before the channel can call back, and
  // the channel is gone before they are destroyed.
  std::unique_ptr<links::Channel> channel;
};

// XDG_RUNTIME_DIR for one test.
class RuntimeDir {
 public:
  explicit RuntimeDir(std::optional<std::string> value) {
    // Copied into a string at once, because the pointer from `getenv` may no longer hold after the
    // variable is set.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDir() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  // Empty when the variable was not set before, and then the destructor unsets it again.
  std::optional<std::string> saved_;
};

}  // namespace

TEST(LinkChannel, OnlyAPrivateRuntimeFolderOfThisUserHoldsTheSocket) {
  files_support::TempDir tmp{"velk-runtime"};
  fs::create_directory(tmp / "private");
  // Set explicitly, since the mode a new folder gets depends on the umask of whoever runs the
  // test.
  fs::permissions(tmp / "private", fs::perms(0700));
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  // The link leads to the folder that would be accepted, so it can only be refused for being a
  // link.
  fs::create_directory_symlink(tmp / "private", tmp / "link");
  fs::create_directory(tmp / "theirs");
  fs::permissions(tmp / "theirs", fs::perms(0700));
  // Its mode is right and only its owner is wrong. Giving a folder away takes root, hence the
  // assertion.
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), files_support::kNobody, files_support::kNobody), 0);
  // A Unix socket address on Linux holds 108 bytes of path, so with 120 characters in one folder
  // name no socket fits there, although mode and owner are right.
  const std::string long_folder = (tmp / std::string(120, 'l')).string();
  fs::create_directory(long_folder);
  fs::permissions(long_folder, fs::perms(0700));

  struct Case {
    std::optional<std::string> runtime;
    std::optional<fs::path> path;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"relative/run", std::nullopt},
      {(tmp / "missing").string(), std::nullopt},
      {(tmp / "open").string(), std::nullopt},
      {(tmp / "link").string(), std::nullopt},
      {(tmp / "theirs").string(), std::nullopt},
      {long_folder, std::nullopt},
      {(tmp / "private").string(), tmp / "private" / "app.velk.test.links"},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from the environment the test began
    // with.
    RuntimeDir runtime(c.runtime);
    EXPECT_EQ(links::channel_path("app.velk.test"), c.path) << c.runtime.value_or("(unset)");
  }
}

TEST_F(LinksTest, ALinkOpenedWhileTheProgramRunsReachesIt) {
  files_support::TempDir tmp{"velk-channel"};
  fs::permissions(tmp.path(), fs::perms(0700));
  const fs::path socket = tmp / "app.velk.test.links";
  EXPECT_FALSE(links::hand_over(socket, {"velkos://talk"})) << "no program listens";

  // A socket a program that ended left behind.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file and closing does not remove it, which is how an ended
    // program leaves one behind.
    sockaddr_un addr = unix_address(socket);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // The file is there but nobody listens, so the hand-over must say no, and the caller knows to
  // open the links itself.
  EXPECT_FALSE(links::hand_over(socket, {"velkos://talk"}));

  tk::App* app = h_.app.get();
  std::string error;
  auto channel = links::Channel::listen(
      socket,
      [app](std::vector<std::string> urls) {
        (void)app->post_to_main([app, urls = std::move(urls)] { links::opened(*app, urls); });
      },
      &error);
  // Listening has to succeed although the leftover file is still at the path, where a plain bind
  // would fail with "address in use".
  ASSERT_TRUE(channel) << error;
  // Only this user may connect to the socket.
  EXPECT_EQ(files_support::mode_of(socket), 0600u);

  ASSERT_TRUE(
      links::hand_over(socket, {"velkos://talk", "velkos://signed-in?code=abc&state=xyz", "https://example.com/"}));
  // The links arrive through another thread and the main queue, so this drains and sleeps in turn,
  // for about a second at most, until both events are out.
  for (int i = 0; i < 500 && h_.backend->sent().size() < 2; ++i) {
    h_.app->drain_main_queue();
    std::this_thread::sleep_for(2ms);
  }
  // The result is the same as for links opened inside the app: the channel carries them unsorted,
  // the https address too, and `links::opened` does the sorting.
  EXPECT_EQ(events(), (std::vector<std::string>{"velkos://signed-in", "velkos://link"}));
  EXPECT_EQ(take_sign_in(), "velkos://signed-in?code=abc&state=xyz");
  EXPECT_EQ(take(), Json({"velkos://talk"}));

  channel.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket goes with the channel";
}

TEST(LinkChannel, AnotherUsersProcessIsNeverHeard) {
  files_support::TempDir tmp{"velk-channel"};
  // Other users may pass through this folder, so the connection itself can succeed and the refusal
  // has to come from the channel.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path socket = tmp / "app.velk.test.links";
  Collecting collecting(socket);
  ASSERT_TRUE(collecting.channel);
  // Open to all, so that only the check of who is calling stands in the way.
  ::chmod(socket.c_str(), 0666);

  // Sent as a program would that does not care who listens.
  const int status = files_support::as_unprivileged([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unix_address(socket);
    // The exit codes keep the cases apart: 2 means it never connected, 1 that it got an answer, 0
    // that it was turned away without one.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    const std::string link = "velkos://signed-in?code=theirs&state=x\n";
    (void)!::send(fd, link.data(), link.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8] = {};
    // Reading until something comes or the channel closes makes sure that the link was dealt with
    // before the list is checked.
    const ssize_t n = ::read(fd, answer, sizeof answer);
    return n > 0 ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  // A link of this user still gets through afterwards, and it must be the only one in the list.
  ASSERT_TRUE(links::hand_over(socket, {"velkos://mine"}));
  EXPECT_EQ(collecting.links(), std::vector<std::string>{"velkos://mine"});
}

TEST(LinkChannel, ClientsThatSayNothingHoldUpNoOther) {
  files_support::TempDir tmp{"velk-channel"};
  fs::permissions(tmp.path(), fs::perms(0700));
  const fs::path socket = tmp / "app.velk.test.links";
  Collecting collecting(socket);
  ASSERT_TRUE(collecting.channel);

  // Connected before the hand-over, and silent for longer than its limit.
  std::vector<velk::Fd> silent;
  for (int i = 0; i < 3; ++i) {
    // Connected but without a byte sent, and kept open until the test ends.
    silent.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = unix_address(socket);
    ASSERT_EQ(::connect(silent.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_TRUE(links::hand_over(socket, {"velkos://first"}, links::kHandOverLimit));
  // A second hand-over shows that the first did not just slip in before the silent ones took up
  // the channel.
  EXPECT_TRUE(links::hand_over(socket, {"velkos://second"}, links::kHandOverLimit));
  EXPECT_EQ(collecting.links(), (std::vector<std::string>{"velkos://first", "velkos://second"}));
}

TEST(LinkChannel, LinksGoOnlyToAProgramOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  files_support::TempDir tmp{"velk-channel"};
  // The other user has to be able to create a socket in this folder.
  fs::permissions(tmp.path(), fs::perms(0777));
  const fs::path socket = tmp / "app.velk.test.links";
  // The child writes one byte here once it listens, so the hand-over cannot come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Another user's program that says it took the links.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes before the user: once root is given up, the group can no longer be changed.
    if (::geteuid() == 0 && (::setgid(files_support::kNobody) != 0 || ::setuid(files_support::kNobody) != 0))
      ::_exit(99);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unix_address(socket);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(98);
    ::chmod(socket.c_str(), 0666);
    (void)!::write(ready[1], "r", 1);
    const int client = ::accept(fd, nullptr, nullptr);
    char buf[256];
    while (::read(client, buf, sizeof buf) > 0) {
    }
    (void)!::write(client, "ok\n", 3);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child listens. If the child ends early, the read answers 0, as the parent's
  // own writing end is closed, and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The listener would answer "ok", so a refusal here means that the owner of the other end is
  // checked and not only the reply.
  EXPECT_FALSE(links::hand_over(socket, {"velkos://signed-in?code=mine&state=x"}, 500ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}
