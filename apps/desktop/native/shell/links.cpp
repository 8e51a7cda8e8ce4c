/*
 * Splits opened URLs into the sign-in answer and ordinary links, and holds both until they are
 * taken. The events carry no data: opened and queue_links store first and announce afterwards, so
 * whoever reacts finds the content through take or take_sign_in.
 */
#include "shell/links.h"

#include "shell/startup.h"
#include "shell/states.h"

namespace links {

bool is_sign_in(const velk::url::Url& url) { return url.scheme == "velkos" && url.host && *url.host == "signed-in"; }

void opened(tk::App& app, const std::vector<std::string>& urls) {
  std::vector<velk::url::Url> parsed;
  for (const auto& text : urls) {
    if (text.size() > kMaxLinkLength) continue;
    auto url = velk::url::parse(text);
    if (url.ok()) parsed.push_back(std::move(url).value());
  }

  // Searched from the back, so the last sign-in of a delivery wins and replaces an answer not yet
  // taken.
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    if (!is_sign_in(*it)) continue;
    if (auto slot = app.state<shell::PendingSignIn>()) {
      std::lock_guard lock(slot->mu);
      slot->answer = it->href();
    }
    shell::show_main_window(app);
    (void)app.emit_to("main", "velkos://signed-in", nullptr);
    break;
  }

  // Sign-ins passed over above are left out here too, as are other schemes.
  std::vector<std::string> taken;
  for (const auto& url : parsed)
    if (url.scheme == "velkos" && !is_sign_in(url)) taken.push_back(url.href());
  if (!taken.empty()) queue_links(app, taken);
}

void queue_links(tk::App& app, const std::vector<std::string>& links) {
  // The lock ends with this block, before the event goes out.
  if (auto pending = app.state<shell::PendingLinks>()) {
    std::lock_guard lock(pending->mu);
    for (const auto& link : links)
      if (pending->links.size() < kMaxWaiting) pending->links.push_back(link);
  }
  (void)app.emit_to("main", "velkos://link", nullptr);
}

std::vector<std::string> take(tk::App& app) {
  auto pending = app.state<shell::PendingLinks>();
  if (!pending) return {};
  std::lock_guard lock(pending->mu);
  // Leaves an empty list behind, so each stored link is handed out once.
  return std::exchange(pending->links, {});
}

std::optional<std::string> take_sign_in(tk::App& app) {
  auto slot = app.state<shell::PendingSignIn>();
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  return std::exchange(slot->answer, std::nullopt);
}

}  // namespace links
