#pragma once
// The app the Services entries reach, which the test controls in
// stand_in/services.h forget.
#include <atomic>

#include "toolkit/app.h"

namespace services {

// Set once by install; the app lives until the process ends.
extern std::atomic<tk::App*> g_app;

}  // namespace services
