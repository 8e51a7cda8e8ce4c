#pragma once
// What one subsystem brings to the program: its command rows, and the steps
// it fills in the program's fixed slots. Each subsystem answers one such
// record from `subsystem()` in its commands.h; the program joins them all.
//
// Start-up and exit interleave the subsystems in a fixed order (the shared
// states, then install_velk's steps, then the exit path), so the order lives
// here as a list of named slots rather than in any one subsystem: a slot no
// subsystem fills yet does nothing.
#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/cmd/row.h"

namespace hub {

enum class Slot {
  // The shared states, managed in this order when an app handle is wired.
  TapState,
  ShellStates,
  WatchedFieldState,
  UpdatesState,
  // install_velk, in this order.
  Panels,
  Keys,
  NowPlaying,
  Services,
  Power,
  // The exit path, in this order.
  StopTap,
  InstallOnQuit,
};
inline constexpr size_t kSlotCount = static_cast<size_t>(Slot::InstallOnQuit) + 1;

inline constexpr std::initializer_list<Slot> kStates{Slot::TapState, Slot::ShellStates, Slot::WatchedFieldState,
                                                     Slot::UpdatesState};
inline constexpr std::initializer_list<Slot> kInstall{Slot::Panels, Slot::Keys, Slot::NowPlaying, Slot::Services,
                                                      Slot::Power};
inline constexpr std::initializer_list<Slot> kExit{Slot::StopTap, Slot::InstallOnQuit};

using Step = std::function<void(tk::App&)>;

struct Subsystem {
  std::vector<tk::cmd::Row> rows;
  std::vector<std::pair<Slot, Step>> steps;
};

// A step that manages a new `T` as a shared state.
template <class... T>
std::pair<Slot, Step> states(Slot slot) {
  return {slot, [](tk::App& app) { (app.manage(std::make_shared<T>()), ...); }};
}

// The steps of the joined subsystems by slot; the wired app keeps it as a
// state, so the shell runs each slot without knowing who fills it.
class Slots {
 public:
  explicit Slots(const std::vector<Subsystem>& subsystems);
  // The slots' steps, slot by slot in the order given, each slot's steps in
  // the order the subsystems were joined.
  void run(tk::App& app, std::initializer_list<Slot> slots) const;

 private:
  std::array<std::vector<Step>, kSlotCount> steps_;
};

// Runs the slots of the app's joined subsystems; nothing on an app that was
// not wired.
void run(tk::App& app, std::initializer_list<Slot> slots);

}  // namespace hub
