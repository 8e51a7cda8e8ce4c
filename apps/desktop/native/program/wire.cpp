/*
 * Joins the subsystems' records into one command table and one set of slots on first use, then
 * serves both from that single copy. The access rules derive from the table's command names, and
 * wiring an app handle runs the slot steps before it registers the operations and the dispatcher.
 */
#include "program/wire.h"

#include <iterator>

#include "common/subsystem.h"
#include "manifest/access.h"
#include "program/joined.h"
#include "toolkit/ops/ops.h"

namespace program {
namespace {

struct Joined {
  std::shared_ptr<const tk::cmd::Table> table;
  std::shared_ptr<hub::Slots> slots;
};

const Joined& joined_once() {
  static const auto* once = [] {
    auto subsystems = joined();
    std::vector<tk::cmd::Row> rows;
    for (auto& subsystem : subsystems)
      rows.insert(rows.end(), std::make_move_iterator(subsystem.rows.begin()),
                  std::make_move_iterator(subsystem.rows.end()));
    // The rows have been moved out by now, so the slots are built from subsystems without them.
    return new Joined{std::make_shared<const tk::cmd::Table>(std::move(rows)),
                      std::make_shared<hub::Slots>(subsystems)};
  }();
  return *once;
}

}  // namespace

const tk::cmd::Table& command_table() { return *joined_once().table; }

std::shared_ptr<const tk::AccessRules> access_rules() {
  static const auto rules = manifest::access_rules(command_table().names());
  return rules;
}

void wire(tk::App& app) {
  const auto& slots = joined_once().slots;
  slots->run(app, hub::kStates);
  app.manage(slots);
  tk::register_operations(app);
  app.set_dispatcher(command_table().dispatcher());
}

}  // namespace program
