/*
 * Parses minisign key and signature texts and checks an update's bytes against them with
 * libsodium. Each text is split into lines, and its base64 lines decode to binary records of fixed
 * size, which are measured before anything is copied out of them. A signature passes through four
 * gates in order: its shape, its key id, the data, and lastly the comment. Bad input comes back as
 * an Err, while a libsodium that cannot start throws.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace minisign {
namespace {

using velk::Err;
using velk::Result;

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init answers 1 when it has already run, so only a negative value is a failure. A
    // throw leaves the once_flag unset, and the next call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  });
}

std::optional<std::string> from_base64(std::string_view text) {
  // Decoded bytes never outnumber their base64 characters (four make at most three), so the text's
  // own length is room enough. With no ignore list and no end pointer, a stray blank or trailing
  // character fails the decoding.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a text, each without its "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty line: "a\nb\n" gives two lines. The views point into `text`,
  // which must outlive them.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  uint64_t number = 0;
  // Going from the last byte to the first leaves id[0] lowest: bytes 01 02 followed by zeros
  // become 0x0201, written "201".
  for (size_t i = id.size(); i-- > 0;) number = (number << 8) | id[i];
  return fmt::format("{:X}", number);
}

Result<PublicKey> public_key(std::string_view file_text) {
  const Err bad{"the updater's public key is not a minisign public key"};
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrusted)) return bad;
  const auto raw = from_base64(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which makes the fixed offsets below
  // valid.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad;
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> public_key_base64(std::string_view base64) {
  const auto file = from_base64(base64);
  if (!file) return Err{"the updater's public key is not a minisign public key"};
  return public_key(*file);
}

Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  init_sodium();
  const Err bad{"the update's signature is not a minisign signature"};
  const auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted)) return bad;
  const auto sig = from_base64(lines[1]);
  const auto global = from_base64(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the bare
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return bad;

  const std::string_view algorithm(sig->data(), 2);
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return Err{"the update's signature uses an algorithm Velk does not know"};

  std::array<unsigned char, 8> id{};
  std::memcpy(id.data(), sig->data() + 2, 8);
  if (id != key.id) {
    return Err{fmt::format("the update is signed with key {}, not with the updater's key {}", key_id_text(id),
                           key_id_text(key.id))};
  }

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int checked = 0;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  }
  if (checked != 0) return Err{"the update's signature does not match its archive"};

  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment taken from another signature fails here.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Err{"the update's trusted comment does not match its signature"};
  }
  return std::string(trusted);
}

}  // namespace minisign
