#include "shell/updater.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "manifest/config.h"
#include "shell/update_archive.h"

namespace updater {
namespace {

using velk::Err;
using velk::Result;

struct FeedOverride {
  std::mutex mu;
  std::shared_ptr<const Feed> feed;
};

// Never destroyed: an installer thread may still read it at exit.
FeedOverride& feed_override() {
  static auto* o = new FeedOverride;
  return *o;
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

struct Sink {
  std::string data;
  uint64_t cap = 0;
  bool too_big = false;
};

size_t on_data(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (n > sink->cap - sink->data.size()) {
    sink->too_big = true;
    return 0;  // ends the transfer
  }
  sink->data.append(ptr, n);
  return n;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

Feed configured_feed() {
  auto& o = feed_override();
  {
    std::lock_guard lock(o.mu);
    if (o.feed) return *o.feed;
  }
  Feed feed;
  feed.endpoint = std::string(manifest::update_endpoint());
  feed.pubkey = std::string(manifest::updater_public_key());
  return feed;
}

ScopedFeed::ScopedFeed(Feed feed) {
  auto& o = feed_override();
  std::lock_guard lock(o.mu);
  previous_ = std::exchange(o.feed, std::make_shared<const Feed>(std::move(feed)));
}

ScopedFeed::~ScopedFeed() {
  auto& o = feed_override();
  std::lock_guard lock(o.mu);
  o.feed = std::move(previous_);
}

Result<std::string> fetch(const Feed& feed, const std::string& url, uint64_t cap) {
  if (!is_https(url)) return Err{fmt::format("the update address is not HTTPS: {}", url)};
  init_curl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Err{"the updater could not start a transfer"};
  CURL* c = curl.get();
  Sink sink;
  sink.cap = cap;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPS only, redirects included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(feed.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, feed.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(feed.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(feed.transfer_limit.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Velk updater");
  if (!feed.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, feed.ca_file.c_str());

  const CURLcode code = curl_easy_perform(c);
  if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED) {
    return Err{fmt::format("{} is larger than the {} bytes Velk accepts", url, cap)};
  }
  if (code != CURLE_OK) {
    return Err{fmt::format("could not fetch {}: {}", url, error[0] ? error : curl_easy_strerror(code))};
  }
  return std::move(sink.data);
}

Result<Updater> make(std::string_view running_version) {
  Updater u;
  u.feed = configured_feed();
  VELK_TRY_ASSIGN(u.key, minisign::public_key_base64(u.feed.pubkey));
  auto current = velk::SemVer::parse(running_version);
  if (!current.ok()) return Err{fmt::format("the running version {} is not a semantic version", running_version)};
  u.current = current.value();
  if (!is_https(u.feed.endpoint)) return Err{fmt::format("the update address is not HTTPS: {}", u.feed.endpoint)};
  return u;
}

Result<std::optional<Release>> check(const Updater& u) {
  VELK_TRY_ASSIGN(const std::string text, fetch(u.feed, u.feed.endpoint, u.feed.max_manifest));
  Json manifest = Json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return Err{"the update feed did not answer a JSON object"};

  const auto field = [&](const char* key) -> const Json* {
    auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &*it;
  };
  const Json* version = field("version");
  if (!version || !version->is_string()) return Err{"the update feed names no version"};
  auto offered = velk::SemVer::parse(version->get<std::string>());
  if (!offered.ok())
    return Err{fmt::format("the update feed's version {} is not a semantic version", version->get<std::string>())};
  if (!(offered.value() > u.current)) return std::optional<Release>();

  Release r;
  r.version = version->get<std::string>();
  if (const Json* notes = field("notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return Err{"the update feed's notes are not text"};
    r.notes = notes->get<std::string>();
  }
  const Json* url = field("url");
  if (!url || !url->is_string() || !is_https(url->get<std::string>()))
    return Err{"the update feed names no HTTPS archive"};
  r.url = url->get<std::string>();
  const Json* signature = field("signature");
  std::optional<std::string> sig;
  if (signature && signature->is_string()) sig = from_base64(signature->get<std::string>());
  if (!sig) return Err{"the update feed gives no signature for its archive"};
  r.signature = std::move(*sig);
  r.manifest = std::move(manifest);
  return std::optional<Release>(std::move(r));
}

Result<std::string> download(const Updater& u, const Release& release, const fs::path& program) {
  VELK_TRY_ASSIGN(std::string archive, fetch(u.feed, release.url, u.feed.max_archive));
  VELK_TRY(minisign::verify(u.key, release.signature, archive));
  VELK_TRY(inspect(archive, program, u.feed));
  return archive;
}

}  // namespace updater
