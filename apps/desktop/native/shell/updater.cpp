/*
 * Gets a newer release over HTTPS, from the feed's JSON manifest to an archive held in memory.
 * make() joins the feed settings with the running version, check() reads the manifest and compares
 * versions, and download() takes the Release from check() and returns its archive once signature
 * and shape have passed. Both transfers go through fetch(), which applies the feed's limits and a
 * size cap. The feed override is shared state: ScopedFeed sets it and configured_feed() reads it,
 * both under its mutex.
 */
#include "shell/updater.h"

#include <sodium.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "manifest/config.h"
#include "platform/https.h"
#include "shell/update_archive.h"

namespace updater {
namespace {

using velk::Err;
using velk::Result;

// A null `feed` means no override, so the build settings apply. The Feed behind the pointer is
// const: it is replaced whole, not edited.
struct FeedOverride {
  std::mutex mu;
  std::shared_ptr<const Feed> feed;
};

// Never destroyed: an installer thread may still read it at exit.
FeedOverride& feed_override() {
  static auto* o = new FeedOverride;
  return *o;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // Line breaks in the text are skipped. With no end pointer given, leftover characters after the
  // base64 make the call fail, so trailing junk gives nullopt.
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
  // Keeping the earlier override lets guards nest, provided they end in reverse order of creation.
  previous_ = std::exchange(o.feed, std::make_shared<const Feed>(std::move(feed)));
}

ScopedFeed::~ScopedFeed() {
  auto& o = feed_override();
  std::lock_guard lock(o.mu);
  o.feed = std::move(previous_);
}

Result<std::string> fetch(const Feed& feed, const std::string& url, uint64_t cap) {
  if (!is_https(url)) return Err{fmt::format("the update address is not HTTPS: {}", url)};
  if (!platform::https::available()) return Err{"the updater could not load its HTTPS library"};
  platform::https::Limits limits;
  limits.ca_file = feed.ca_file;
  limits.connect = feed.connect_limit;
  limits.low_speed_bytes = feed.low_speed_bytes;
  limits.low_speed_time = feed.low_speed_time;
  limits.transfer = feed.transfer_limit;
  limits.cap = cap;
  limits.user_agent = "Velk updater";
  auto fetched = platform::https::get(url, limits);
  using Outcome = platform::https::Fetched::Outcome;
  switch (fetched.outcome) {
    case Outcome::Done: return std::move(fetched.body);
    case Outcome::TooLarge: return Err{fmt::format("{} is larger than the {} bytes Velk accepts", url, cap)};
    case Outcome::NotStarted: return Err{"the updater could not start a transfer"};
    case Outcome::Failed: break;
  }
  return Err{fmt::format("could not fetch {}: {}", url, fetched.reason)};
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
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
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
  // An equal or older version ends here with an empty optional, before the address and signature
  // are looked at: running 1.4.0 and offered 1.4.0 is no update and no error.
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
  // Moved last, because `version`, `notes`, `url` and `signature` point into this object.
  r.manifest = std::move(manifest);
  return std::optional<Release>(std::move(r));
}

Result<std::string> download(const Updater& u, const Release& release, const fs::path& program) {
  VELK_TRY_ASSIGN(std::string archive, fetch(u.feed, release.url, u.feed.max_archive));
  // The signature covers the archive's bytes as fetched, and it is checked before inspect() parses
  // any of them.
  VELK_TRY(minisign::verify(u.key, release.signature, archive));
  VELK_TRY(inspect(archive, program, u.feed));
  return archive;
}

}  // namespace updater
