// The power sources from /sys/class/power_supply, their changes from a udev
// monitor of the power_supply subsystem.
#include "platform/power_sources.h"

#include <errno.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Nothing when the file cannot be opened or is empty. The newline is dropped, so callers can
// compare the result with a bare word such as "Mains".
std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// The whole line must be the number: "87" reads as 87, while "87%", a leading space or a value
// beyond 64 bits gives nothing rather than a part of it.
std::optional<int64_t> read_number(const fs::path& p) {
  const auto line = read_line(p);
  if (!line) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), v);
  if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
  return v;
}

// A folder that cannot be opened leaves the loop without entries, which counts as no mains. A
// supply whose "online" does not read is passed over, as an empty optional does not equal 1.
bool on_mains(const fs::path& root) {
  std::error_code ec;
  for (const auto& supply : fs::directory_iterator(root, ec)) {
    const auto type = read_line(supply.path() / "type");
    if (type && (*type == "Mains" || *type == "USB") && read_number(supply.path() / "online") == 1) return true;
  }
  return false;
}

}  // namespace

// Nothing means there is no power_supply folder at all; an empty list means the folder is there
// but holds no system battery.
std::optional<std::vector<std::optional<PowerDescription>>> power_sources() {
  const fs::path root = "/sys/class/power_supply";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::vector<fs::path> batteries;
  // A battery without a "scope" file counts as the system's; one that states another scope, as a
  // wireless mouse's may, is left out.
  for (const auto& supply : fs::directory_iterator(root, ec))
    if (read_line(supply.path() / "type") == "Battery" &&
        read_line(supply.path() / "scope").value_or("System") == "System")
      batteries.push_back(supply.path());
  // Directory order is unspecified, so sorting by path keeps each battery at the same place from
  // one call to the next.
  std::sort(batteries.begin(), batteries.end());
  const bool mains = on_mains(root);
  std::vector<std::optional<PowerDescription>> sources;
  for (const auto& b : batteries) {
    PowerDescription d;
    d["Type"] = std::string("InternalBattery");
    if (const auto present = read_number(b / "present")) d["Is Present"] = *present != 0;
    if (const auto capacity = read_number(b / "capacity")) {
      d["Current Capacity"] = *capacity;
      d["Max Capacity"] = int64_t{100};
    }
    const auto status = read_line(b / "status").value_or("");
    d["Is Charging"] = status == "Charging";
    d["Power Source State"] =
        std::string(mains || status == "Charging" || status == "Full" ? "AC Power" : "Battery Power");
    // Minutes to empty from the energy (or charge) left and the present draw.
    auto left = read_number(b / "energy_now"), draw = read_number(b / "power_now");
    // Both values must come from the same pair, or the units would not cancel: energy over power
    // and charge over current each give hours.
    if (!left || !draw) left = read_number(b / "charge_now"), draw = read_number(b / "current_now");
    // 30000000 left at a draw of 10000000 gives 180 minutes. A draw of zero or below gives no
    // estimate, which also keeps the division from failing.
    if (status == "Discharging" && left && draw && *draw > 0) d["Time to Empty"] = *left * 60 / *draw;
    sources.push_back(std::move(d));
  }
  return sources;
}

// True once the thread runs. It then owns both udev objects and calls `changed` from itself, so
// `changed` must be fit to run there and must not throw, since an exception leaving a thread ends
// the process.
bool watch_power_sources(std::function<void()> changed) {
  udev* u = udev_new();
  if (u == nullptr) return false;
  udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
  if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "power_supply", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    if (monitor) udev_monitor_unref(monitor);
    udev_unref(u);
    return false;
  }
  try {
    std::thread([u, monitor, changed = std::move(changed)] {
      pthread_setname_np(pthread_self(), "velk-power");
      const int fd = udev_monitor_get_fd(monitor);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        // The device is taken just to empty the socket, or poll would return at once again. What
        // changed is not passed on.
        if (udev_device* dev = udev_monitor_receive_device(monitor)) {
          udev_device_unref(dev);
          changed();
        }
      }
      udev_monitor_unref(monitor);
      udev_unref(u);
    }).detach();
  } catch (...) {
    // Starting the thread failed, so its body never ran and both objects are still to be released
    // here.
    udev_monitor_unref(monitor);
    udev_unref(u);
    return false;
  }
  return true;
}

}  // namespace platform
