#pragma once
// Real windows when there is a display. The GTK backend is a module of the
// program's own (platform/own_files.h), opened only then, so that a headless
// start never loads GTK or WebKit.
#include <memory>
#include <string>

#include "toolkit/app.h"
#include "toolkit/page_server.h"

namespace tk {

// The module's file name.
inline constexpr const char* kDisplayModule = "libvelk_gtk.so";

// What the module answers: the backend's opener, which answers null when the
// display cannot be opened. The look-up goes by pointer, to keep it a plain C
// function.
struct DisplayModule {
  Backend* (*open)(PageServer::Lookup* pages);
};

// The backend on the display of DISPLAY or WAYLAND_DISPLAY, opened on this
// thread; nothing when neither is set, the module cannot be loaded or the
// display cannot be opened, with the reason in `why`. `pages` answers the
// asset scheme.
std::unique_ptr<Backend> open_display_backend(PageServer::Lookup pages, std::string& why);

}  // namespace tk

// What the module exports.
extern "C" const tk::DisplayModule* velk_display_module();
