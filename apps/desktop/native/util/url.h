#pragma once
// WHATWG URL parsing and serialization for absolute URLs (no base URL).
// Domains of special URLs go through IDNA (UTS #46, as the URL Standard asks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velk::url {

struct Url {
  std::string scheme;              // lower-case, without ':'
  std::string username, password;  // percent-encoded
  // Lower-cased domain or dotted IPv4 for special schemes, "[v6]" for IPv6,
  // kept as written (percent-encoded) for other schemes. "" for file URLs
  // without a host.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // absent when it is the scheme's default
  // "/a/b" for hierarchical paths; the opaque path ("a@b" of "mailto:a@b")
  // otherwise, which never begins with "/".
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  std::string href() const;
  // host[:port], or "" when there is no host.
  std::string origin_host_port() const;
};

// Errors read "invalid URL: <reason>".
Result<Url> parse(std::string_view input);

}  // namespace velk::url
