// The machine's facts as the tests set them.
#include "platform/linux/stand_in/system_facts.h"

#include <mutex>

#include "platform/system_facts.h"

namespace platform {

namespace {

// Answers the program's questions about the machine from one set of facts that the tests replace
// as a whole. Each question copies the set under the mutex and picks one field, so two questions
// in a row may see different sets if a test changes them in between.
struct Facts {
  std::mutex mu;
  stand_in::SystemFacts facts;
};

Facts& facts_state() {
  static auto* f = new Facts;
  return *f;
}

stand_in::SystemFacts current_facts() {
  std::lock_guard lock(facts_state().mu);
  return facts_state().facts;
}

}  // namespace

int thermal_state() { return current_facts().thermal; }
uint32_t active_processor_count() { return current_facts().cores; }
uint64_t physical_memory_bytes() { return current_facts().memory; }
std::optional<int32_t> memory_pressure_level() { return current_facts().pressure; }
std::optional<uint64_t> swap_used_bytes() { return current_facts().swap_used; }
std::optional<int64_t> boot_time_seconds() { return current_facts().boot_time; }

namespace stand_in {

void set_system_facts(const SystemFacts& f) {
  std::lock_guard lock(facts_state().mu);
  facts_state().facts = f;
}

// The empty braces take the struct's own default values.
void reset_system_facts() { set_system_facts({}); }

}  // namespace stand_in

}  // namespace platform
