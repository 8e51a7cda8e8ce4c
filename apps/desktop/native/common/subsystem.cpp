/*
 * Sorts copies of the subsystems' steps into one list per slot, then runs the requested lists in
 * order, so the subsystem records need not outlive the construction.
 */
#include "common/subsystem.h"

namespace hub {

Slots::Slots(const std::vector<Subsystem>& subsystems) {
  for (const auto& subsystem : subsystems)
    for (const auto& [slot, step] : subsystem.steps) steps_[static_cast<size_t>(slot)].push_back(step);
}

void Slots::run(tk::App& app, std::initializer_list<Slot> slots) const {
  for (Slot slot : slots)
    for (const auto& step : steps_[static_cast<size_t>(slot)]) step(app);
}

void run(tk::App& app, std::initializer_list<Slot> slots) {
  if (auto joined = app.state<Slots>()) joined->run(app, slots);
}

}  // namespace hub
