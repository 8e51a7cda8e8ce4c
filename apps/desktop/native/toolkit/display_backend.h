#pragma once
// Real windows when there is a display. The GTK backend is a module beside
// the program, opened only then, so that a headless start never loads GTK or
// WebKit.
#include <memory>
#include <string>

#include "toolkit/app.h"
#include "toolkit/page_server.h"

namespace tk {

// The module's file name, looked for in the folder of the running program.
inline constexpr const char* kDisplayModule = "libvelk_gtk.so";

// The backend on the display of DISPLAY or WAYLAND_DISPLAY, opened on this
// thread; nothing when neither is set, the module cannot be loaded or the
// display cannot be opened, with the reason in `why`. `pages` answers the
// asset scheme.
std::unique_ptr<Backend> open_display_backend(PageServer::Lookup pages, std::string& why);

}  // namespace tk

// What the module exports: the backend, or null when the display cannot be
// opened. Takes the look-up by pointer to stay a plain C symbol.
extern "C" tk::Backend* velk_open_display_backend(tk::PageServer::Lookup* pages);
