// How long one hostile page call holds the main loop: the bridge reads the
// call's text, the command path checks and answers it, and the payload is
// freed, all on the main thread. Each shape of JSON is sent in the arguments
// of a granted main-thread command, in a child process of its own with a cap
// on its memory and time, so that a reader that grows without bound is
// reported instead of taking the machine.
//
//   bench_payload [bytes] [runs] [memory cap in MiB] [seconds] [shape]
//     (defaults: 1048576, 3, 4096, 60, every shape; a shape by a word of its name)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "program/wire.h"
#include "toolkit/gtk/bridge.h"
#include "toolkit/headless/headless.h"

namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The junk of each shape, about `bytes` long.
struct Shape {
  const char* name;
  std::function<std::string(size_t bytes)> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"a key repeated at every level",
       [](size_t bytes) {
         const size_t n = bytes / 11;
         return repeat(R"({"a":0,"a":)", n) + "0" + std::string(n, '}');
       }},
      {"arrays nested all the way",
       [](size_t bytes) { return std::string(bytes / 2, '[') + std::string(bytes / 2, ']'); }},
      {"repeated keys 500 deep, side by side",
       [](size_t bytes) {
         const std::string chain = repeat(R"({"a":0,"a":)", 500) + "0" + std::string(500, '}') + ",";
         std::string out = "[" + repeat(chain, std::max<size_t>(1, bytes / chain.size()));
         out.back() = ']';
         return out;
       }},
      {"repeated keys under one long key",
       [](size_t bytes) {
         const size_t n = bytes / 2 / 14;
         std::string out = "{\"" + std::string(bytes / 2, 'k') + "\":[" + repeat(R"({"a":0,"a":0},)", n);
         out.back() = ']';
         return out + "}";
       }},
      {"many distinct keys",
       [](size_t bytes) {
         std::string out = "{";
         for (size_t i = 0; out.size() < bytes; ++i) out += "\"k" + std::to_string(i) + "\":0,";
         out.back() = '}';
         return out;
       }},
      {"one long string (for scale)", [](size_t bytes) { return "\"" + std::string(bytes, 'x') + "\""; }},
  };
  return all;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In the child: the worst of `runs` calls, then the line to print.
std::string measure(const Shape& shape, size_t bytes, int runs) {
  tk::AppContext context{"app.velk.bench", "Velk", "0.0.0", {}, program::access_rules()};
  tk::App app(std::move(context), std::make_unique<tk::HeadlessBackend>());
  tk::WindowConfig main;
  main.label = "main";
  (void)app.create_window(main);
  program::wire(app);

  const std::string text = R"({"cmd":"tray_set_quiet","args":{"on":true,"junk":)" + shape.make(bytes) + "}}";
  const std::string plain = R"({"cmd":"tray_set_quiet","args":{"on":true}})";
  const long rss_before = max_rss_kib();
  double worst = 0;
  std::string outcome;
  // The first call, a plain one, is not counted: it finds the program's code
  // cold, as a running program's main loop does not.
  for (int i = -1; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto request = tk::bridge::read_request(i < 0 ? plain : text);
      if (!request.ok()) {
        outcome = "refused: " + request.error();
      } else {
        tk::Invoke call;
        call.name = std::move(request.value().name);
        call.payload = std::move(request.value().payload);
        call.repeated = std::move(request.value().repeated);
        call.label = "main";
        call.page_url = "http://localhost:24752/";
        app.invoke(std::move(call), [&](tk::Answer a) { outcome = a.ok() ? "answered" : "error: " + a.error(); });
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= 0) worst = std::max(worst, ms);
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-40s %9zu %12.1f %10ld  %s", shape.name, text.size(), worst,
                (max_rss_kib() - rss_before) / 1024, outcome.substr(0, 60).c_str());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : size_t{1} << 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const rlim_t cap_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
  const unsigned seconds = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 60;
  const std::string only = argc > 5 ? argv[5] : "";

  std::printf("worst time one call holds the main loop, of %d runs (memory cap %llu MiB, %u s)\n", runs,
              static_cast<unsigned long long>(cap_mib), seconds);
  std::printf("%-40s %9s %12s %10s  %s\n", "shape", "bytes", "worst ms", "+RSS MiB", "outcome");
  std::fflush(stdout);
  for (const auto& shape : shapes()) {
    if (std::string(shape.name).find(only) == std::string::npos) continue;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      rlimit cap{cap_mib << 20, cap_mib << 20};
      setrlimit(RLIMIT_AS, &cap);
      alarm(seconds);
      std::string line;
      try {
        line = measure(shape, bytes, runs);
      } catch (const std::bad_alloc&) {
        _exit(3);
      }
      (void)!write(pipe_fds[1], line.data(), line.size());
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string line;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::printf("%s\n", line.c_str());
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      std::printf("%-40s %9s %12s %10s  still reading after %u s\n", shape.name, "", "-", "-", seconds);
    } else {
      std::printf("%-40s %9s %12s %10s  out of memory (over %llu MiB) after %.1f s\n", shape.name, "", "-", "-",
                  static_cast<unsigned long long>(cap_mib), s);
    }
    std::fflush(stdout);
  }
  return 0;
}
