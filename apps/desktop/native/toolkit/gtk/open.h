#pragma once
// Real windows when there is a display, without pulling GTK into the caller.
#include <memory>

#include "toolkit/app.h"
#include "toolkit/page_server.h"

namespace tk {

// The GTK backend on the display of DISPLAY or WAYLAND_DISPLAY, opened on
// this thread; nothing when neither is set or the display cannot be opened.
// `pages` answers the asset scheme.
std::unique_ptr<Backend> open_gtk_backend(PageServer::Lookup pages);

}  // namespace tk
