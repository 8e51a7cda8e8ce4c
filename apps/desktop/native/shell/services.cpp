/*
 * Turns what a Services entry receives into a queued request for the main page. The `Provider`
 * functions read the pasteboard, `text_of` or `file_path` reduces it to usable content, and
 * `hand_over` queues the result and sends an event without a payload. `services_take` then empties
 * the queue. The provider functions get no app argument and reach the queue through `g_app`, so
 * `install` has to run first.
 */
#include "shell/services.h"

#include <atomic>
#include <chrono>

#include "common/programs.h"
#include "platform/run.h"
#include "platform/services_provider.h"
#include "shell/services_app.h"
#include "util/text.h"
#include "util/url.h"

namespace shell {

// Writes either `paths` or `text`, depending on the kind, so a reader has to look at `kind` first.
void to_json(tk::Json& j, const ServiceRequest& request) {
  j = tk::Json::object();
  j["kind"] = request.kind;
  if (request.kind == "files") {
    j["paths"] = request.paths;
  } else {
    j["text"] = request.text;
  }
}

}  // namespace shell

namespace services {

std::atomic<tk::App*> g_app{nullptr};

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded to raw bytes; nothing for a broken escape.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes and
    // gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    i += 2;
  }
  return out;
}

void hand_over_text(const char* kind, const platform::Pasteboard& pb) {
  if (auto text = text_of(pb)) hand_over(ServiceRequest{kind, std::move(*text), {}});
}

}  // namespace

std::optional<std::string> text_of(const platform::Pasteboard& pb) {
  auto text = platform::pasteboard_string(pb);
  if (!text) return std::nullopt;
  // Invalid bytes are replaced first, so trimming and counting work on valid UTF-8.
  const std::string clean = velk::text::utf8_lossy(*text);
  // This view points into `clean`, which must live until the copy is returned.
  const std::string_view trimmed = velk::text::trim(clean);
  if (trimmed.empty()) return std::nullopt;
  return std::string(velk::text::first_scalars(trimmed, kMaxTextLength));
}

std::optional<std::string> file_path(std::string_view address) {
  auto url = velk::url::parse(address);
  if (!url.ok()) return std::nullopt;
  const auto& u = url.value();
  if (u.scheme != "file" || !u.host || (!u.host->empty() && *u.host != "localhost")) return std::nullopt;
  if (!u.path.starts_with('/')) return std::nullopt;
  auto path = percent_decoded(u.path);
  // Checked after decoding, because "%00" or a broken UTF-8 sequence shows up only then.
  if (!path || path->find('\0') != std::string::npos || velk::text::utf8_lossy(*path) != *path) return std::nullopt;
  // A folder's address ends with "/"; its path does not.
  while (path->size() > 1 && path->ends_with('/')) path->pop_back();
  return path;
}

void Provider::ask_velk(const platform::Pasteboard& pb) { hand_over_text("ask", pb); }

void Provider::read_with_velk(const platform::Pasteboard& pb) { hand_over_text("read", pb); }

void Provider::hand_to_velk(const platform::Pasteboard& pb) {
  auto items = platform::pasteboard_file_urls(pb);
  if (!items) return;
  std::vector<std::string> paths;
  for (const auto& address : *items) {
    if (!address) continue;
    // A refused address is left out and the remaining files still go through.
    if (auto path = file_path(*address)) paths.push_back(std::move(*path));
  }
  if (!paths.empty()) hand_over(ServiceRequest{"files", {}, std::move(paths)});
}

void hand_over(ServiceRequest request) {
  tk::App* app = g_app.load();
  if (!app) return;
  if (auto pending = app->state<shell::PendingServices>()) {
    std::lock_guard lock(pending->mu);
    // Dropping the oldest before adding keeps the queue at 8. The lock ends with this block,
    // before the event is sent.
    if (pending->requests.size() >= kMaxWaiting) pending->requests.pop_front();
    pending->requests.push_back(std::move(request));
  }
  (void)app->emit_to("main", "velkos://service", nullptr);
}

void install(tk::App& app) {
  tk::App* expected = nullptr;
  // A later call finds a handle already set and leaves before adding another teardown step or
  // provider.
  if (!g_app.compare_exchange_strong(expected, &app)) return;
  // Requests stop reaching a handle once it is gone.
  app.on_teardown([&app] {
    tk::App* installed = &app;
    // Clears the handle only while it still points to this app, so a different one stays in place.
    g_app.compare_exchange_strong(installed, nullptr);
  });
  if (!app.on_main_thread()) return;
  platform::register_services_provider(
      "Velk", platform::ServicesProvider{Provider::ask_velk, Provider::read_with_velk, Provider::hand_to_velk});
}

std::optional<bool> registered() {
  auto ran = actions::run(actions::programs::pbs(), {"-dump_pboard"}, std::chrono::seconds(8));
  // A failed run gives nothing, which keeps it apart from false, a dump without the entries.
  if (!ran.ok() || !ran.value().ok) return std::nullopt;
  const std::string& out = ran.value().out;
  return out.find("askVelk") != std::string::npos || out.find("Ask Velk") != std::string::npos;
}

tk::Json services_take(tk::App& app) {
  std::deque<ServiceRequest> taken;
  if (auto pending = app.state<shell::PendingServices>()) {
    std::lock_guard lock(pending->mu);
    // The swap empties the queue in one step under the lock; the JSON is built after the lock is
    // released.
    taken.swap(pending->requests);
  }
  tk::Json out = tk::Json::array();
  for (const auto& r : taken) out.push_back(tk::Json(r));
  return out;
}

std::optional<bool> mac_services_registered() { return registered(); }

}  // namespace services
