#pragma once
// Checking minisign signatures: the key id first, then the Ed25519 signature
// over the file ("Ed") or over its BLAKE2b-512 hash ("ED"), then the global
// signature over that signature and the trusted comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace minisign {

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// A public key file: an untrusted-comment line, then the key in base64.
velk::Result<PublicKey> public_key(std::string_view file_text);
// The same file, itself given in base64 (the form the build settings use).
velk::Result<PublicKey> public_key_base64(std::string_view base64);

// A key id as minisign names it in its key files: the little-endian number in
// upper-case hex, without leading zeros.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Checks `signature_file` (the four lines of a ".minisig") over `data`; on
// success answers the trusted comment.
velk::Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

}  // namespace minisign
