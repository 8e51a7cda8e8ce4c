#pragma once
// Start-up, the run loop's two handlers and the stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/config.h"
#include "toolkit/app.h"
#include "toolkit/net.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/result.h"

namespace shell {

inline constexpr uint16_t kPagePort = 24752;
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::chrono::milliseconds kServerWait{2000};
inline constexpr std::chrono::milliseconds kServerRetry{20};
inline constexpr size_t kConfigStack = 8 * 1024 * 1024;
// How long a second start waits for the running copy to take its links: as
// long as a migration may keep that copy from listening.
inline constexpr std::chrono::milliseconds kHandOverWait{30'000};
inline constexpr std::chrono::milliseconds kHandOverRetry{20};

// The addresses the port check covers: those the resolver gave, in its
// order, then 127.0.0.1 and ::1 where it gave neither; each once. A web
// view's own resolver may answer either loopback for "localhost", ::1 first,
// whatever the hosts file says.
std::vector<tk::SocketAddress> port_check_addresses(const std::vector<tk::SocketAddress>& resolved, uint16_t port);

// What the port check keeps: a socket listening on each address it could
// bind, made as the page server makes its own, so that the page server
// serves on them and the port is never free in between. When an address is
// in use, `taken` is its message and nothing is kept; other bind errors pass
// that address over.
struct HeldPort {
  std::vector<velk::Fd> sockets;
  std::optional<std::string> taken;
};
HeldPort hold_port(const std::vector<tk::SocketAddress>& addresses);

// The port check's message for an address in use.
std::string port_taken_message(const std::string& address);

// The port check of start-up: answers the sockets the page server is to serve
// on, listening from now on. Prints its message and exits with status 1 when
// `host` cannot be resolved, one of the addresses is in use, or none could be
// bound ("Unable to spawn server: no address").
std::vector<velk::Fd> check_port(const std::string& host, uint16_t port);

// What a start may do once it has looked for a running copy.
struct Claim {
  bool go_on = false;  // this start is the one copy: it runs
  velk::Fd lock;       // held while it runs (none when no lock could be had)
  int status = 0;      // otherwise, the exit status
};

// The first step of a start. Without another copy, takes the lock. With one,
// hands `opened` over through `channel`, waiting at most `wait` for that copy
// to listen ("[links]" line and status 1 when it does not; status 0 once
// taken); without links, or without a channel, ends as the port check does.
// A copy that ends during the wait leaves its place to this start.
Claim claim_instance(std::string_view identifier, const std::vector<std::string>& opened,
                     const std::optional<std::filesystem::path>& channel,
                     std::chrono::milliseconds wait = kHandOverWait, velk::Clock& clock = *velk::real_clock());

// Makes the app data folder 0700 when it is there, however it was made. It
// is never made here: the migration needs it absent.
void make_app_data_private(std::string_view identifier);

// Runs the builder on a thread with an 8 MiB stack. The error is "panicked"
// when the builder threw, or the thread's own failure.
velk::Result<manifest::Context> build_configuration(const std::function<manifest::Context()>& builder);

// The configuration, or the fixed line and exit status 101.
manifest::Context configure_or_exit(const std::function<manifest::Context()>& builder);

// Waits until a TCP connection to (host, port) is accepted, trying every
// 20 ms; fails once more than `limit` has passed.
velk::Result<void> wait_for_auth_server(std::string_view host, uint16_t port, std::chrono::milliseconds limit,
                                        velk::Clock& clock = *velk::real_clock());

void show_main_window(tk::App& app);
velk::Result<void> setup(tk::App& app);
// The setup step against a page server on another port (tests).
velk::Result<void> setup_on(tk::App& app, uint16_t port);
// The notch, pet and entry panels; one that cannot be made is reported and
// the others are still made.
void create_panels(tk::App& app);
// The start-up's last step: the joined subsystems' install slots in order.
void install_velk(tk::App& app);
void on_run_event(tk::App& app, const tk::RunEvent& event);
void on_window_event(tk::App& app, const std::string& label, const tk::WindowEvent& event);

// The command `open_main_window`.
void open_main_window(tk::App& app);

// What the program is made of: the names of its commands, and what wires an
// app handle (states, operations, dispatcher).
struct Parts {
  std::vector<std::string> command_names;
  std::function<void(tk::App&)> wire;
  // Runs once the port check has passed and before the pages are served;
  // the program leaves it empty.
  std::function<void()> after_port_check;
};

// Builds and runs the program; answers the exit status. `opened` are the
// URLs the program was launched with, handed over once the loop runs.
int run(const Parts& parts, std::vector<std::string> opened = {});

}  // namespace shell
