#pragma once
// Test controls of the panic hooks.
namespace crash::stand_in {

// Puts back the hooks that were there before the first install.
void uninstall();

}  // namespace crash::stand_in
