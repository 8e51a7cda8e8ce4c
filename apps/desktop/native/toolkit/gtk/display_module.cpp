// The display module's entry: the GTK backend.
#include "toolkit/display_backend.h"
#include "toolkit/gtk/gtk_backend.h"

extern "C" const tk::DisplayModule* velk_display_module() {
  static const tk::DisplayModule module{
      [](tk::PageServer::Lookup* pages) -> tk::Backend* { return tk::GtkBackend::open(std::move(*pages)).release(); }};
  return &module;
}
