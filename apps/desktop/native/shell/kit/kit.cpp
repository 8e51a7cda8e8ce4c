#include "shell/kit/kit.h"

#include <mutex>
#include <utility>
#include <vector>

#include "shell/kit/kit_state.h"
#include "shell/links.h"
#include "util/text.h"

namespace kit {

Early& early() {
  static auto* e = new Early;
  return *e;
}

void intent_link(const char* link) {
  if (!link) return;
  std::string owned = velk::text::utf8_lossy(link);
  tk::App* app = nullptr;
  {
    auto& e = early();
    std::lock_guard lock(e.mu);
    if (!e.app) {
      e.links.push_back(std::move(owned));
      return;
    }
    app = e.app;
  }
  links::queue_links(*app, {owned});
}

void attach(tk::App& app) {
  auto& e = early();
  // Links that come while earlier ones are being queued are queued after
  // them; the app becomes visible to `intent_link` only once the list is
  // empty, so none is left behind and the order holds.
  for (;;) {
    std::vector<std::string> taken;
    {
      std::lock_guard lock(e.mu);
      if (e.app) return;
      if (e.links.empty()) {
        e.app = &app;
        break;
      }
      taken.swap(e.links);
    }
    links::queue_links(app, taken);
  }
  // Links go back to waiting once the handle is gone.
  app.on_teardown([&app] {
    std::lock_guard lock(early().mu);
    if (early().app == &app) early().app = nullptr;
  });
}

tk::Json mac_kit() {
  tk::Json kit = tk::Json::object();
  kit["intents"] = true;
  kit["rhythm"] = rhythm_installed();
  return kit;
}

}  // namespace kit
