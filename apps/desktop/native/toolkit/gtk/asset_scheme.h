#pragma once
// The toolkit's own scheme in WebKit: "velk://localhost/{path}" answered
// from the page look-up, with the headers the local page server sends.
#include <webkit2/webkit2.h>

#include "toolkit/page_server.h"

namespace tk::gtk {

// The one web context of the process, with the asset scheme registered as a
// secure scheme. Made on first use; main thread.
WebKitWebContext* web_context();

// Where the scheme's answers come from from now on; nothing answers every
// request "not found". Main thread.
void set_asset_source(PageServer::Lookup lookup);

}  // namespace tk::gtk
