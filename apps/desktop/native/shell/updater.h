#pragma once
// The updater facility: the feed's manifest over HTTPS, the archive with its
// minisign signature checked, and the swap of the app bundle.
//
// The manifest at the feed's address is one JSON object:
//   "version"    the release's semantic version, e.g. "1.4.0" (required)
//   "notes"      release notes (text, optional)
//   "pub_date"   when it was published (text, optional; shown as it is)
//   "url"        the archive's HTTPS address (required when newer)
//   "signature"  the archive's ".minisig" file, base64-encoded (required when newer)
// The archive is a gzip-compressed tar holding one folder: the new bundle.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/minisign.h"
#include "util/result.h"
#include "util/semver.h"

namespace updater {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Where the feed is and how far the updater trusts it.
struct Feed {
  std::string endpoint;  // the manifest's HTTPS address
  std::string pubkey;    // base64 of the two-line minisign public key file
  std::string ca_file;   // extra certificate authorities; empty: the system's
  std::chrono::milliseconds connect_limit{15'000};
  // A transfer slower than this many bytes a second for this long gives up.
  long low_speed_bytes = 16;
  std::chrono::seconds low_speed_time{30};
  // No transfer, however steady, lasts longer than this.
  std::chrono::milliseconds transfer_limit{std::chrono::minutes(30)};
  uint64_t max_manifest = 1 << 20;
  uint64_t max_archive = 1ull << 30;
  // What the archive may unpack to.
  uint64_t max_unpacked = 4ull << 30;
  uint64_t max_entries = 200'000;
};

// The build settings, unless a ScopedFeed says otherwise.
Feed configured_feed();

// Points the updater at another feed for the guard's lifetime (tests).
class ScopedFeed {
 public:
  explicit ScopedFeed(Feed feed);
  ~ScopedFeed();
  ScopedFeed(const ScopedFeed&) = delete;
  ScopedFeed& operator=(const ScopedFeed&) = delete;

 private:
  std::shared_ptr<const Feed> previous_;
};

// One release the feed offers.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  Json manifest;          // as the feed served it
  std::string url;        // the archive
  std::string signature;  // the ".minisig" text
};

// A downloaded release waiting to go in: the archive, its signature checked.
struct Ready {
  Release release;
  std::string archive;
};

struct Updater {
  Feed feed;
  minisign::PublicKey key;
  velk::SemVer current;
};

velk::Result<Updater> make(std::string_view running_version);

// The feed's release when it is newer than the running version.
velk::Result<std::optional<Release>> check(const Updater& updater);

// The archive, once its signature holds and its shape is one folder with
// `program` (a path relative to that folder) in it.
velk::Result<std::string> download(const Updater& updater, const Release& release, const fs::path& program);

// Fetches an HTTPS address whole, at most `cap` bytes.
velk::Result<std::string> fetch(const Feed& feed, const std::string& url, uint64_t cap);

}  // namespace updater
