#pragma once
// What makes one program of the subsystems: the one command table joined from
// every subsystem's rows, the access rules over it, and the wiring of an app
// handle. The program, the test fixtures and the benchmarks all use these.
#include <memory>

#include "toolkit/app.h"
#include "toolkit/cmd/table.h"

namespace program {

// Every subsystem's rows, joined; built once.
const tk::cmd::Table& command_table();

// The compiled-in access rules: the table's commands and the toolkit's
// operations that the pages may use.
std::shared_ptr<const tk::AccessRules> access_rules();

// The shared states in their slots' order, the joined slot steps (kept as a
// state, for start-up and exit), the toolkit's operations and the
// dispatcher over the table.
void wire(tk::App& app);

}  // namespace program
