// The program itself, started as a person would start it. These tests use the
// fixed page port, so they run one at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Started {
  pid_t pid = -1;
  std::filesystem::path err_file;
};

Started start_velk() {
  Started s;
  s.err_file = std::filesystem::temp_directory_path() / ("velk-stderr-" + std::to_string(::getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Without a display, whatever the tests run under: the headless backend.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(VELK_BINARY), nullptr};
  EXPECT_EQ(posix_spawn(&s.pid, VELK_BINARY, &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Program, ServesItsPagesAndStopsCleanlyOnRequest) {
  Started velk = start_velk();
  httplib::Client client("localhost", 24752);
  auto res = client.Get("/");
  for (int i = 0; i < 250 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = client.Get("/");
  }
  ASSERT_TRUE(res) << "no page on http://localhost:24752/";
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<title>VelkOS</title>"), std::string::npos);
  EXPECT_TRUE(res->has_header("Content-Security-Policy"));

  ASSERT_EQ(::kill(velk.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(velk.pid, std::chrono::seconds(10)), 0);
  // A fresh home: the one-time migration finds nothing to carry over.
  EXPECT_EQ(read_all(velk.err_file),
            "[migrate] nothing of com.velkos.velk to copy\n[velk] no display; running headless\n");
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
  EXPECT_EQ(wait_exit(velk.pid, std::chrono::seconds(10)), 1);
  EXPECT_EQ(read_all(velk.err_file),
            "Velk: another program is already listening on 127.0.0.1:24752, the address VelkOS loads its window from; "
            "quit it and open VelkOS again\n");
  ::close(fd);
  std::filesystem::remove(velk.err_file);
}
