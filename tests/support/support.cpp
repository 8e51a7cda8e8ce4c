/*
 * Builds headless programs and drives them from the test's own thread. A call is packed into an
 * invoke and handed to the app with a callback that fulfils a promise; await_call then drains the
 * main queue until the matching future is ready. The waits for answers, conditions, child
 * processes and inotify events measure their limits on the steady clock, so a test's manual clock
 * does not affect them.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "manifest/access.h"
#include "program/wire.h"
#include "shell/startup.h"
#include "toolkit/ops/ops.h"

namespace testing_support {

HeadlessApp make_app(std::vector<tk::WindowConfig> windows) {
  auto backend = std::make_unique<tk::HeadlessBackend>();
  // The raw pointer is read before the backend is moved into the app; after the move, get() would
  // give null.
  HeadlessApp h{backend.get(), nullptr};
  h.app = std::make_unique<tk::App>(tk::AppContext{"app.velk.test", {}}, std::move(backend));
  for (auto& w : windows) {
    if (!h.app->create_window(std::move(w)).ok()) throw std::runtime_error("window not made");
  }
  return h;
}

HeadlessApp make_shell_app() {
  auto backend = std::make_unique<tk::HeadlessBackend>();
  HeadlessApp h{backend.get(), nullptr};
  // Unlike make_app, the context carries the compiled-in access rules, so calls are judged by
  // them.
  tk::AppContext context{"app.velk.test", "Velk", "0.0.0", {}, program::access_rules()};
  h.app = std::make_unique<tk::App>(std::move(context), std::move(backend));
  for (const char* label : {"main", "notch", "pet", "entry"}) {
    if (!h.app->create_window(window(label)).ok()) throw std::runtime_error("window not made");
  }
  program::wire(*h.app);
  return h;
}

tk::Answer await_call(tk::App& app, std::future<tk::Answer> answer) {
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  // The 1 ms wait only paces the loop. Blocking on the future instead would hang any answer that
  // needs the main queue, because this thread is the one that runs it.
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    app.drain_main_queue();
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no answer within " + std::to_string(kEventBound.count()) + " s");
  }
  return answer.get();
}

namespace {

std::future<tk::Answer> begin_call(tk::App& app, tk::Invoke invoke) {
  // A promise can't be copied, so the callback holds it through a shared pointer, which also keeps
  // it alive after this function returns. If the callback is destroyed uncalled, the future ends
  // in a broken-promise exception rather than staying unready.
  auto promise = std::make_shared<std::promise<tk::Answer>>();
  auto future = promise->get_future();
  app.invoke(std::move(invoke), [promise](tk::Answer a) { promise->set_value(std::move(a)); });
  return future;
}

tk::Answer run_call(tk::App& app, tk::Invoke invoke) { return await_call(app, begin_call(app, std::move(invoke))); }

}  // namespace

std::future<tk::Answer> start_call(tk::App& app, const std::string& name, tk::Json payload, const std::string& label,
                                   const std::string& page) {
  tk::Invoke invoke;
  invoke.name = name;
  invoke.payload = std::move(payload);
  invoke.label = label;
  invoke.page_url = page;
  return begin_call(app, std::move(invoke));
}

tk::Answer call(tk::App& app, const std::string& name, tk::Json payload, const std::string& label,
                const std::string& page) {
  return await_call(app, start_call(app, name, std::move(payload), label, page));
}

tk::Answer call_text(tk::App& app, const std::string& name, std::string_view payload) {
  auto parsed = tk::parse_payload(payload);
  if (!parsed.ok()) throw std::runtime_error("the payload is not JSON: " + parsed.error());
  tk::Invoke invoke;
  invoke.name = name;
  invoke.payload = std::move(parsed.value().value);
  // Keys that occurred more than once travel beside the parsed value, as tk::Json alone does not
  // carry them here.
  invoke.repeated = std::move(parsed.value().repeated);
  invoke.label = "main";
  invoke.page_url = kMainPage;
  return run_call(app, std::move(invoke));
}

tk::Answer call_bytes(tk::App& app, const std::string& name, std::string bytes) {
  tk::Invoke invoke;
  invoke.name = name;
  invoke.bytes = std::move(bytes);
  invoke.label = "main";
  invoke.page_url = kMainPage;
  return run_call(app, std::move(invoke));
}

tk::WindowConfig window(const std::string& label, bool visible) {
  tk::WindowConfig w;
  w.label = label;
  w.title = label;
  w.url = "velk://localhost/index.html";
  w.visible = visible;
  return w;
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port; getsockname then reads back which one it was.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(uint16_t port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A nonblocking connect normally reports EINPROGRESS; that counts as begun, and the caller has
  // to wait for the outcome.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_http(uint16_t port, const std::string& request, int timeout_ms) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The timeout applies to each wait for more bytes and starts afresh after every read.
  while (::poll(&p, 1, timeout_ms) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero. It may run many times and should bear repeating.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns at once while the child still runs. An exit with 3 gives 3; an end by
    // SIGKILL, signal 9, gives 128 + 9 = 137.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Nonblocking, so that seen() can read until nothing is left and then decide for itself whether to
// wait.
Watch::Watch(const std::filesystem::path& path, uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), mask) < 0)
    throw std::runtime_error("cannot watch " + path.string());
}

Watch::~Watch() { ::close(fd_); }

// Names pile up over the life of the watch, so `count` is a total since construction, not a number
// of new events. With the default limit it collects what is already queued and returns without
// waiting.
const std::vector<std::string>& Watch::seen(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof(buf));
    // Records vary in length: a 16-byte header, then `len` bytes of padded name. With a `len` of
    // 16 the next record starts 32 bytes on. A failed read gives -1 and skips the loop.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      // Building from the C string drops the padding zeros; an event on the watched path itself
      // has no name and is kept as an empty string, so it still counts.
      seen_.emplace_back(event->len ? event->name : "");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (n > 0) continue;
    // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than 0, which would end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (seen_.size() >= count || left.count() <= 0) return seen_;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace testing_support
