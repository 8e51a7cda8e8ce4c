// Start-up of the program, over several starts, each with an empty HOME and
// XDG folders of its own; prints each start and the median.
//
//   bench_startup [headless|display|both] [runs] [program...]
//                 (both, 9 and the program built beside it unless given)
//
// headless: without DISPLAY, the time from the start to the first page served
//           on "/" (needs port 24752 free), and the memory of the program once
//           it is idle after that (PSS and RSS, from /proc/PID/smaps_rollup).
//           Given several programs, their starts alternate (A B C A B C ...)
//           and each program's medians are also given as a ratio to the
//           first's.
// display:  on a private Xvfb on a free display, the time from the start to
//           the main window being mapped, seen as the X server's MapNotify
//           (the first program only).
// httplib first: Xlib's macros (Success, Status) would break it.
#include <httplib.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The main window as the program opens it.
constexpr std::string_view kMainTitle = "Velk";
constexpr int kMainWidth = 1100, kMainHeight = 720;
constexpr auto kGiveUp = std::chrono::seconds(30);

const char* g_program = VELK_BINARY;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A folder with an empty home and XDG folders, removed when done.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "velk-startup-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "state", "run"}) {
      fs::create_directory(root / sub);
      fs::permissions(root / sub, fs::perms::owner_all);
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string log() const {
    std::ifstream in(root / "stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// This process's environment without its home, XDG folders and displays, and
// the scratch ones in their place.
std::vector<std::string> environment(const Scratch& s, const std::optional<std::string>& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DISPLAY=") ||
        v.starts_with("WAYLAND_DISPLAY="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + (s.root / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (s.root / "config").string());
  env.push_back("XDG_DATA_HOME=" + (s.root / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (s.root / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (s.root / "state").string());
  env.push_back("XDG_RUNTIME_DIR=" + (s.root / "run").string());
  if (display) {
    env.push_back("DISPLAY=" + *display);
    env.push_back("NO_AT_BRIDGE=1");  // no accessibility bus to look for
  }
  return env;
}

// Starts the program with its standard error in the scratch folder.
pid_t start(const Scratch& s, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(g_program), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (s.root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, g_program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The CPU time the process has used, in clock ticks; -1 when unreadable.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Waits until the process has used no CPU for 300 ms (at most 5 s).
void until_idle(pid_t pid) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  long long last = cpu_ticks(pid);
  auto still_since = Clock::now();
  while (Clock::now() < give_up && Clock::now() - still_since < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long now = cpu_ticks(pid);
    if (now != last) {
      last = now;
      still_since = Clock::now();
    }
  }
}

// A field of /proc/PID/smaps_rollup in kB; -1 when missing.
double rollup_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atof(line.c_str() + field.size() + 1);
  return -1;
}

struct Headless {
  double ms = 0;      // start to the first page
  double pss_mb = 0;  // once idle after it
  double rss_mb = 0;
};

// Start to the first page on "/", then the memory once idle; or nothing.
std::optional<Headless> headless_once() {
  Scratch s;
  const auto begin = Clock::now();
  const pid_t pid = start(s, environment(s, std::nullopt));
  if (pid < 0) return std::nullopt;
  httplib::Client client("localhost", 24752);
  client.set_connection_timeout(0, 200000);
  bool served = false;
  while (!served && Clock::now() - begin < kGiveUp) {
    auto res = client.Get("/");
    served = res && res->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Headless h;
  h.ms = ms_since(begin);
  if (served) {
    until_idle(pid);
    h.pss_mb = rollup_kb(pid, "Pss") / 1024;
    h.rss_mb = rollup_kb(pid, "Rss") / 1024;
  }
  stop(pid);
  if (!served) {
    std::fprintf(stderr, "no page within %lld s; the program said:\n%s\n", static_cast<long long>(kGiveUp.count()),
                 s.log().c_str());
    return std::nullopt;
  }
  return h;
}

// A private Xvfb on a display it picks itself; it dies with this process.
std::optional<std::string> start_xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return ":" + number;
}

// Windows may be gone by the time they are looked at.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

bool is_main_window(Display* dpy, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a) || a.width != kMainWidth || a.height != kMainHeight) return false;
  char* name = nullptr;
  if (!XFetchName(dpy, w, &name) || !name) return false;
  const bool same = kMainTitle == name;
  XFree(name);
  return same;
}

// Start to the main window's MapNotify, or nothing.
std::optional<double> display_once(Display* dpy, const std::string& display) {
  Scratch s;
  XSync(dpy, True);  // forget what earlier starts left in the queue
  const auto begin = Clock::now();
  const pid_t pid = start(s, environment(s, display));
  if (pid < 0) return std::nullopt;
  std::optional<double> took;
  while (!took && Clock::now() - begin < kGiveUp) {
    if (XPending(dpy) == 0) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == MapNotify && is_main_window(dpy, e.xmap.window)) took = ms_since(begin);
  }
  stop(pid);
  if (!took) {
    std::fprintf(stderr, "no main window within %lld s; the program said:\n%s\n",
                 static_cast<long long>(kGiveUp.count()), s.log().c_str());
  }
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int headless(int runs, const std::vector<const char*>& programs) {
  struct Figures {
    std::vector<double> ms, pss, rss;
  };
  std::vector<Figures> figures(programs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) {
      g_program = programs[p];
      auto h = headless_once();
      if (!h) return 1;
      figures[p].ms.push_back(h->ms);
      figures[p].pss.push_back(h->pss_mb);
      figures[p].rss.push_back(h->rss_mb);
      std::printf("headless run %d of %s: first page after %.2f ms; idle PSS %.1f MB, RSS %.1f MB\n", i + 1,
                  programs[p], h->ms, h->pss_mb, h->rss_mb);
    }
  }
  for (size_t p = 0; p < programs.size(); ++p) {
    const Figures& f = figures[p];
    const auto [least, most] = std::minmax_element(f.ms.begin(), f.ms.end());
    std::printf(
        "headless, %s: start to first page served on \"/\": median %.2f ms (%.2f to %.2f) over %d starts; "
        "idle PSS %.1f MB, RSS %.1f MB (medians)\n",
        programs[p], median(f.ms), *least, *most, runs, median(f.pss), median(f.rss));
    if (p > 0)
      std::printf("  beside %s: start %.2fx, PSS %.2fx, RSS %.2fx\n", programs[0], median(f.ms) / median(figures[0].ms),
                  median(f.pss) / median(figures[0].pss), median(f.rss) / median(figures[0].rss));
  }
  std::fflush(stdout);
  return 0;
}

int with_display(int runs) {
  const auto display = start_xvfb();
  if (!display) {
    std::fprintf(stderr, "could not start Xvfb (Debian package xvfb)\n");
    return 1;
  }
  Display* dpy = XOpenDisplay(display->c_str());
  if (!dpy) {
    std::fprintf(stderr, "could not open %s\n", display->c_str());
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  // No window manager: the program's top-level windows are the root's children.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto took = display_once(dpy, *display);
    if (!took) return 1;
    ms.push_back(*took);
    std::printf("display run %d: main window mapped after %.2f ms\n", i + 1, *took);
  }
  XCloseDisplay(dpy);
  std::printf("Xvfb, start to main window mapped: median %.2f ms over %d starts\n", median(ms), runs);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::vector<const char*> programs(argv + std::min(argc, 3), argv + argc);
  if (programs.empty()) programs.push_back(g_program);
  if (mode != "headless" && mode != "display" && mode != "both") {
    std::fprintf(stderr, "usage: bench_startup [headless|display|both] [runs] [program...]\n");
    return 2;
  }
  if (mode != "display")
    if (int failed = headless(runs, programs)) return failed;
  g_program = programs.front();
  if (mode != "headless")
    if (int failed = with_display(runs)) return failed;
  return 0;
}
