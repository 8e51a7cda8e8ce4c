// Time from starting the program to the first page served on "/", over
// several starts; prints each and the median. Needs port 24752 free.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    char* args[] = {const_cast<char*>(VELK_BINARY), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, VELK_BINARY, nullptr, nullptr, args, environ) != 0) return 1;
    httplib::Client client("localhost", 24752);
    client.set_connection_timeout(0, 200000);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      auto res = client.Get("/");
      served = res && res->status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!served) {
      std::fprintf(stderr, "run %d: no page within 10 s\n", i + 1);
      return 1;
    }
    ms.push_back(took);
    std::printf("run %d: first page after %.2f ms\n", i + 1, took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first page served on \"/\": median %.2f ms over %d starts\n", ms[ms.size() / 2], runs);
  return 0;
}
