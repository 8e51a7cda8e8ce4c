/*
 * Turns the platform's power source descriptions into one battery state, and pushes that state to
 * the main window when a source changes. read() builds a Power from the first present internal
 * battery, through typed lookups that treat a missing key and a wrong type alike. install() stores
 * the app handle and registers the watch; each notice then posts changed() to the main thread,
 * which reads afresh and emits. The handle lives in one slot shared by these paths, with its mutex
 * held for each access.
 */
#include "actions/power.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "toolkit/app.h"

namespace power {

namespace {

__extension__ typedef __int128 Wide;

// The handle the notice sends through, set by the first install; cleared
// when that handle goes (only tests ever destroy one).
struct AppSlot {
  std::mutex mu;
  tk::App* app = nullptr;
  // Stays set when the handle goes, so a later install reuses the registered watch instead of
  // adding a second one.
  bool watching = false;
};

AppSlot& APP() {
  static auto* slot = new AppSlot;
  return *slot;
}

template <class T>
const T* value_of(const platform::PowerDescription& d, std::string_view key) {
  const auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

void to_json(tk::Json& j, const Power& p) {
  j = tk::Json::object();
  j["percent"] = p.percent;
  j["charging"] = p.charging;
  j["plugged"] = p.plugged;
  j["minutesLeft"] = p.minutes_left ? tk::Json(*p.minutes_left) : tk::Json(nullptr);
}

std::optional<bool> flag(const platform::PowerDescription& d, std::string_view key) {
  if (const auto* v = value_of<bool>(d, key)) return *v;
  return std::nullopt;
}

std::optional<int64_t> number(const platform::PowerDescription& d, std::string_view key) {
  if (const auto* v = value_of<int64_t>(d, key)) return *v;
  if (const auto* v = value_of<double>(d, key)) {
    // Only a double that is exactly a 64-bit integer.
    if (!std::isfinite(*v) || std::trunc(*v) != *v || *v < -9223372036854775808.0 || *v >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

std::optional<std::string> text(const platform::PowerDescription& d, std::string_view key) {
  if (const auto* v = value_of<std::string>(d, key)) return *v;
  return std::nullopt;
}

std::optional<Power> read() {
  const auto sources = platform::power_sources();
  if (!sources) return std::nullopt;
  for (const auto& source : *sources) {
    if (!source) continue;
    const auto& d = *source;
    if (text(d, "Type") != "InternalBattery") continue;
    // A missing or non-boolean flag compares unequal to false, so only an explicit false skips the
    // battery.
    if (flag(d, "Is Present") == false) continue;
    Power p;
    // current × 100 in 128 bits: no 64-bit value can overflow it.
    const auto current = number(d, "Current Capacity");
    const auto max = number(d, "Max Capacity");
    const Wide dividend = current ? static_cast<Wide>(*current) * 100 : 0;
    // Without a maximum, the current value is taken as a percentage already; a maximum below 2
    // becomes 1, so zero or a negative never divides. With 4210 of 5000, 421000 / 5000 gives 84,
    // the fraction dropped.
    const Wide divisor = !max ? 100 : *max >= 2 ? *max : 1;
    const Wide quotient = dividend / divisor;
    p.percent = static_cast<uint8_t>(quotient < 0 ? 0 : quotient > 100 ? 100 : quotient);
    p.charging = flag(d, "Is Charging").value_or(false);
    p.plugged = text(d, "Power Source State") == "AC Power";
    // Zero and negative times leave minutes_left empty, which to_json sends as null.
    if (const auto minutes = number(d, "Time to Empty"); minutes && *minutes > 0)
      p.minutes_left = static_cast<uint32_t>(std::min<int64_t>(*minutes, std::numeric_limits<uint32_t>::max()));
    return p;
  }
  return std::nullopt;
}

void changed() {
  tk::App* app = nullptr;
  {
    auto& slot = APP();
    std::lock_guard lock(slot.mu);
    app = slot.app;
  }
  if (app == nullptr) return;
  try {
    if (const auto state = read()) (void)app->emit_to("main", "velkos://power", tk::Json(*state));
  } catch (...) {
    // Nothing escapes into the system's caller.
  }
}

void install(tk::App& app) {
  auto& slot = APP();
  bool watch = false;
  {
    std::lock_guard lock(slot.mu);
    if (slot.app != nullptr) return;
    slot.app = &app;
    watch = !std::exchange(slot.watching, true);
  }
  app.on_teardown([&slot, handle = &app] {
    std::lock_guard lock(slot.mu);
    if (slot.app == handle) slot.app = nullptr;
  });
  if (!watch) return;
  // The notice may come from any thread; the state is read and sent on the
  // main thread of the handle installed then.
  const bool watching = platform::watch_power_sources([] {
    tk::App* target = nullptr;
    {
      std::lock_guard lock(APP().mu);
      target = APP().app;
    }
    if (target != nullptr) (void)target->post_to_main([] { changed(); });
  });
  // Clearing the flag lets an install after this handle's teardown try again; until then the
  // stored handle makes install return early.
  if (!watching) {
    std::lock_guard lock(slot.mu);
    slot.watching = false;
  }
}

}  // namespace power
