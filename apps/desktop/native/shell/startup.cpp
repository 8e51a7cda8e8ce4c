#include "shell/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/subsystem.h"
#include "manifest/pages.h"
#include "platform/folders.h"
#include "platform/run.h"
#include "shell/crash.h"
#include "shell/entry.h"
#include "shell/instance.h"
#include "shell/kit/kit.h"
#include "shell/link_channel.h"
#include "shell/links.h"
#include "shell/migrate.h"
#include "shell/notch.h"
#include "shell/pet.h"
#include "shell/tray.h"
#include "shell/updates.h"
#include "toolkit/display_backend.h"
#include "toolkit/headless/headless.h"
#include "toolkit/page_server.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/log.h"

namespace shell {

std::vector<tk::SocketAddress> port_check_addresses(const std::vector<tk::SocketAddress>& resolved, uint16_t port) {
  std::vector<tk::SocketAddress> addresses;
  const auto add = [&](const tk::SocketAddress& address) {
    const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const tk::SocketAddress& a) {
      return a.storage.ss_family == address.storage.ss_family && a.host == address.host;
    });
    if (!seen) addresses.push_back(address);
  };
  for (const auto& address : resolved) add(address);
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    if (auto address = tk::numeric_address(loopback, port); address.ok()) add(address.value());
  }
  return addresses;
}

HeldPort hold_port(const std::vector<tk::SocketAddress>& addresses) {
  HeldPort held;
  for (const auto& address : addresses) {
    auto listening = tk::PageServer::listen_on(address);
    if (listening.fd.ok()) {
      held.sockets.push_back(std::move(listening.fd));
    } else if (listening.error == EADDRINUSE) {
      held.sockets.clear();
      held.taken = port_taken_message(address.display);
      break;
    }
  }
  return held;
}

std::string port_taken_message(const std::string& address) {
  return fmt::format(
      "Velk: another program is already listening on {}, the address VelkOS loads its window from; quit it and open "
      "VelkOS again",
      address);
}

std::vector<velk::Fd> check_port(const std::string& host, uint16_t port) {
  auto resolved = tk::resolve(host, port);
  if (!resolved.ok()) {
    velk::log_line(fmt::format("Velk: could not resolve localhost: {}", resolved.error()));
    std::_Exit(1);
  }
  HeldPort held = hold_port(port_check_addresses(resolved.value(), port));
  if (held.taken) {
    velk::log_line(*held.taken);
    std::_Exit(1);
  }
  if (held.sockets.empty()) {
    velk::log_line("Unable to spawn server: no address");
    std::_Exit(1);
  }
  return std::move(held.sockets);
}

namespace {

// What a start that finds another copy running says when it cannot hand
// links over: the port check's words for the first address of "localhost".
int another_copy_runs() {
  auto addresses = tk::resolve(std::string(kPageHost), kPagePort);
  if (!addresses.ok()) {
    velk::log_line(fmt::format("Velk: could not resolve localhost: {}", addresses.error()));
  } else {
    const auto& found = addresses.value();
    velk::log_line(
        port_taken_message(found.empty() ? fmt::format("{}:{}", kPageHost, kPagePort) : found.front().display));
  }
  return 1;
}

}  // namespace

Claim claim_instance(std::string_view identifier, const std::vector<std::string>& opened,
                     const std::optional<std::filesystem::path>& channel, std::chrono::milliseconds wait,
                     velk::Clock& clock) {
  const auto unguarded = [](const std::string& why) {
    velk::log("velk", "could not make sure no other copy runs: {}", why);
    return Claim{.go_on = true};
  };
  const auto path = instance::lock_path(identifier);
  if (!path.ok()) return unguarded(path.error());
  auto lock = instance::try_lock(path.value());
  if (!lock.ok()) return unguarded(lock.error());
  if (lock.value()) return Claim{.go_on = true, .lock = std::move(*lock.value())};
  if (opened.empty() || !channel) return Claim{.status = another_copy_runs()};

  // The running copy listens only once it has migrated; until then, the
  // links wait here.
  const auto deadline = clock.now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    const auto handed =
        links::offer(*channel, opened, std::clamp(left, std::chrono::milliseconds(1), links::kHandOverLimit));
    if (handed == links::Handed::Taken) return Claim{.status = 0};
    if (handed == links::Handed::Failed || clock.now() >= deadline) break;
    // It ended meanwhile: this start runs in its place.
    if (auto lock = instance::try_lock(path.value()); lock.ok() && lock.value())
      return Claim{.go_on = true, .lock = std::move(*lock.value())};
    clock.sleep_for(kHandOverRetry);
  }
  velk::log("links", "the running Velk did not take the links within {}", actions::short_duration(wait));
  return Claim{.status = 1};
}

void make_app_data_private(std::string_view identifier) {
  const auto dir = platform::app_data_dir(identifier);
  if (!dir) return;
  // Through a descriptor of the folder itself: a link there is not followed.
  velk::Fd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno != ENOENT) velk::log("velk", "could not make {} private: {}", dir->string(), velk::errno_text(errno));
    return;
  }
  if (::fchmod(fd.get(), 0700) != 0)
    velk::log("velk", "could not make {} private: {}", dir->string(), velk::errno_text(errno));
}

velk::Result<manifest::Context> build_configuration(const std::function<manifest::Context()>& builder) {
  struct Job {
    const std::function<manifest::Context()>* builder;
    std::optional<manifest::Context> context;
  } job{&builder, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "velk-config");
        try {
          j->context = (*j->builder)();
        } catch (...) {
          j->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return velk::Err{fmt::format("unable to create thread with 8MiB stack: {}", velk::errno_text(rc))};
  pthread_join(thread, nullptr);
  if (!job.context) return velk::Err{"panicked"};
  return std::move(*job.context);
}

manifest::Context configure_or_exit(const std::function<manifest::Context()>& builder) {
  auto context = build_configuration(builder);
  if (context.ok()) return std::move(context).value();
  if (context.error() == "panicked") {
    velk::log_line("the generated configuration panicked during its creation");
    std::_Exit(101);
  }
  tk::panic(context.error());
}

namespace {

bool connects(std::string_view host, uint16_t port) {
  auto addresses = tk::resolve(std::string(host), port);
  if (!addresses.ok()) return false;
  for (const auto& addr : addresses.value()) {
    velk::Fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0) return true;
  }
  return false;
}

}  // namespace

velk::Result<void> wait_for_auth_server(std::string_view host, uint16_t port, std::chrono::milliseconds limit,
                                        velk::Clock& clock) {
  const auto start = clock.now();
  for (;;) {
    if (connects(host, port)) return {};
    if (clock.now() - start > limit) {
      return velk::Err{fmt::format("the local auth server did not bind localhost:{} within {}", port,
                                   actions::short_duration(limit))};
    }
    clock.sleep_for(kServerRetry);
  }
}

void show_main_window(tk::App& app) {
  if (!app.has_window("main")) return;
  (void)app.show("main");
  (void)app.focus("main");
}

void open_main_window(tk::App& app) { show_main_window(app); }

void create_panels(tk::App& app) {
  if (auto r = notch::create(app); !r.ok()) velk::log("notch", "could not be created: {}", r.error());
  if (auto r = pet::create(app); !r.ok()) velk::log("pet", "could not be created: {}", r.error());
  if (auto r = entry::create(app); !r.ok()) velk::log("entry", "could not be created: {}", r.error());
}

void install_velk(tk::App& app) { hub::run(app, hub::kInstall); }

velk::Result<void> setup(tk::App& app) { return setup_on(app, kPagePort); }

velk::Result<void> setup_on(tk::App& app, uint16_t port) {
  if (auto dir = app.app_data_dir()) crash::install_panic_hook(*dir);
  (void)app.set_accessory_policy();
  VELK_TRY(tray::install_tray(app));
  if (app.has_window("main")) {
    VELK_TRY(wait_for_auth_server(kPageHost, port, kServerWait));
    VELK_TRY(app.navigate("main", fmt::format("http://localhost:{}/", port)));
    (void)app.show("main");
  }
  install_velk(app);
  kit::attach(app);
  return {};
}

void on_run_event(tk::App& app, const tk::RunEvent& event) {
  switch (event.kind) {
    case tk::RunEvent::Kind::Opened: links::opened(app, event.urls); break;
    case tk::RunEvent::Kind::Exit: hub::run(app, hub::kExit); break;
    default: break;
  }
}

void on_window_event(tk::App& app, const std::string& label, const tk::WindowEvent& event) {
  if (event.kind != tk::WindowEvent::Kind::CloseRequested) return;
  // The close itself is refused by not passing it on; "main" only hides.
  if (label == "main") (void)app.hide("main");
}

namespace {

int g_stop_pipe[2] = {-1, -1};
// Pages are served before the app exists: a stop from then on is kept for
// the app to take as soon as it is made, so it still ends with status 0.
std::atomic<bool> g_serving{false};
std::atomic<bool> g_stop_asked{false};

void on_stop_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

// SIGINT and SIGTERM ask the loop to end with status 0, like "Quit Velk".
// The web engine's library starts a thread before `main` that blocks no
// signal, so blocking them here cannot keep the default action away: a
// handler takes the signal on whichever thread it lands and wakes the
// watcher through a pipe.
void watch_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  // A handler never waits: a full pipe already holds a stop.
  ::fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([set] {
    pthread_setname_np(pthread_self(), "velk-signals");
    // At least this thread takes them, whatever the others block.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char sig = 0;
      const ssize_t n = ::read(g_stop_pipe[0], &sig, 1);
      if (n != 1) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      g_stop_asked = true;
      if (tk::App* app = tk::App::process()) {
        app->exit(0);
      } else if (!g_serving) {
        std::_Exit(128 + sig);
      }
    }
  }).detach();
}

}  // namespace

int run(const Parts& parts, std::vector<std::string> opened) {
  watch_stop_signals();
  // Before anything that writes: a second start never migrates, binds or
  // serves. It hands its links to the copy that runs, or ends.
  const auto identifier = manifest::bundle_identifier();
  const auto channel = links::channel_path(identifier);
  Claim claim = claim_instance(identifier, opened, channel);
  if (!claim.go_on) return claim.status;
  (void)claim.lock.release();  // held until the process ends
  // From here on the page port's addresses are this program's: the page
  // server serves on the sockets the check keeps.
  std::vector<velk::Fd> listening = check_port(std::string(kPageHost), kPagePort);
  if (parts.after_port_check) parts.after_port_check();
  auto context =
      configure_or_exit([&] { return manifest::build_context(manifest::page_table(), parts.command_names); });
  migrate::run_once(context.config.identifier);
  make_app_data_private(context.config.identifier);
  updates::tidy_after_launch();

  // The local page server, on a thread of its own. The app lives until the
  // process ends, as do the states and threads that reach it.
  const std::string policy = context.config.security.csp;
  const tk::PageTable* pages = context.pages;
  const tk::PageServer::Lookup lookup = [pages, policy](std::string_view path) {
    return tk::lookup_page(*pages, path, policy);
  };
  g_serving = true;
  auto server = tk::PageServer::serve(std::move(listening), lookup);
  if (!server.ok()) {
    velk::log_line(fmt::format("Unable to spawn server: {}", server.error()));
    std::_Exit(1);
  }
  (void)server.value().release();

  // Real windows when there is a display; the records of the headless
  // backend otherwise. The asset scheme answers from the same look-up.
  std::string why;
  std::unique_ptr<tk::Backend> backend = tk::open_display_backend(lookup, why);
  if (!backend) {
    velk::log("velk", "{}; running headless", why);
    backend = std::make_unique<tk::HeadlessBackend>();
  }
  auto* app = new tk::App(manifest::toolkit_context(context), std::move(backend));
  tk::App::set_process(app);
  if (g_stop_asked) app->exit(0);
  parts.wire(*app);
  if (channel) {
    std::string error;
    auto listening = links::Channel::listen(
        *channel,
        [app](std::vector<std::string> urls) {
          (void)app->post_to_main([app, urls = std::move(urls)] {
            app->run_event({tk::RunEvent::Kind::Opened, urls, 0});
          });
        },
        &error);
    if (!listening) std::fprintf(stderr, "[links] links opened later cannot reach Velk: %s\n", error.c_str());
    (void)listening.release();  // it lives as long as the process
  }
  if (!opened.empty()) {
    (void)app->post_to_main([app, urls = std::move(opened)] { app->run_event({tk::RunEvent::Kind::Opened, urls, 0}); });
  }
  tk::Handlers handlers;
  handlers.setup = setup;
  handlers.run_event = on_run_event;
  handlers.window_event = on_window_event;
  return app->run(std::move(handlers));
}

}  // namespace shell
