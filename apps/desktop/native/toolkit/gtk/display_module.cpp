// The display module's entry: the GTK backend, stamped with its build.
#include "platform/this_build.h"
#include "toolkit/display_backend.h"
#include "toolkit/gtk/gtk_backend.h"

extern "C" const tk::DisplayModule* velk_display_module() {
  static const tk::DisplayModule module{platform::kThisBuild, [](tk::PageServer::Lookup* pages) -> tk::Backend* {
                                          return tk::GtkBackend::open(std::move(*pages)).release();
                                        }};
  return &module;
}
