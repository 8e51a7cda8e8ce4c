/*
 * Writes to and clears the override map that path lookups consult before their fixed table.
 */
#include "common/stand_in/programs.h"

#include <stdexcept>

#include "common/program_paths.h"

namespace actions::programs::stand_in {

void override_path(const std::string& name, const std::string& path) {
  // Checked first, so a misspelled name throws instead of storing an entry nothing reads.
  if (!known_program(name)) throw std::invalid_argument("no program named " + name);
  auto& o = path_overrides();
  std::lock_guard lock(o.mu);
  o.paths.insert_or_assign(name, path);
}

void reset_overrides() {
  auto& o = path_overrides();
  std::lock_guard lock(o.mu);
  o.paths.clear();
}

}  // namespace actions::programs::stand_in
