/*
 * Clears the handle, so `hand_over` drops requests until `install` runs again.
 */
#include "shell/services_app.h"
#include "shell/stand_in/services.h"

namespace services::stand_in {

void reset() { g_app.store(nullptr); }

}  // namespace services::stand_in
