#pragma once
// The resolved access rules: which pages may call which names, with which
// scopes.
#include <memory>
#include <string>
#include <vector>

#include "toolkit/command.h"

namespace manifest {

// The toolkit operations the pages may use, "plugin:{facility}|{operation}".
const std::vector<std::string>& permitted_operations();
// Of those, the ones the toolkit has: only an operation that exists is granted.
const std::vector<std::string>& granted_operations();

// The rules for the application's commands (by their names) and the granted
// operations: every name allowed from the asset scheme and from the local page
// server, in every window; "plugin:opener|open_url" also with command scope 1.
std::shared_ptr<const tk::AccessRules> access_rules(const std::vector<std::string>& app_commands);

}  // namespace manifest
