/*
 * Turns a requested path into a page ready to send, from a table of Brotli-compressed files.
 * lookup_page tries a few spellings of the path through find_page, then takes the body from a
 * cache of decompressed entries, its media type from media_type and, for HTML, its policy from a
 * second small cache over extend_policy. Each cache sits behind a mutex of its own, so look-ups
 * may run on several threads. The page gets copies of the body and policy, but its Brotli form
 * stays a view into the table.
 */
#include "toolkit/page_table.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.h"

namespace tk {

// The table's slots are laid out by this function, so changing a constant or a step here means
// generating the slots and seed anew.
uint64_t page_hash(std::string_view path, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  // Read as unsigned, so a byte above 0x7f is not sign-extended into the upper bits of the hash.
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

const PageEntry* find_page(const PageTable& table, std::string_view path) {
  // Also keeps the remainder below from dividing by zero.
  if (table.slot_count == 0) return nullptr;
  const uint16_t slot = table.slots[page_hash(path, table.seed) % table.slot_count];
  if (slot == 0) return nullptr;
  const PageEntry& e = table.entries[slot - 1];
  // A path the table lacks can still hash to an occupied slot, so only this comparison tells a hit
  // from a miss. A slot holding 3, for example, leads to entries[2].
  return e.path == path ? &e : nullptr;
}

namespace {

std::optional<std::string> decompress(const PageEntry& e) {
  std::string out(e.raw_size, '\0');
  size_t decoded = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  // `decoded` goes in as the room in `out` and comes back as the bytes written: a stream longer
  // than raw_size fails here, a shorter one at the next check.
  if (BrotliDecoderDecompress(e.size, e.data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  if (decoded != e.raw_size) return std::nullopt;
  return out;
}

// The decompressed bytes of an entry, kept once made. Keyed by where the
// compressed bytes lie, which is one entry for the life of the process.
const std::string* decompressed(const PageEntry& e) {
  static std::mutex mu;
  // Never destroyed, so a thread still answering at exit can use it. The strings are held by
  // pointer, so one already handed out stays put when the map rehashes.
  static auto* kept = new std::unordered_map<const unsigned char*, std::unique_ptr<const std::string>>;
  {
    std::lock_guard lock(mu);
    auto it = kept->find(e.data);
    if (it != kept->end() && it->second->size() == e.raw_size) return it->second.get();
  }
  // Done without the lock, so a large page does not hold up look-ups of others. Two threads may
  // both decompress the same entry.
  auto body = decompress(e);
  if (!body) return nullptr;
  std::lock_guard lock(mu);
  auto& slot = (*kept)[e.data];
  // If another thread stored this entry meanwhile, its string stays and ours is dropped, because
  // callers may already hold a pointer to it.
  if (!slot || slot->size() != e.raw_size) slot = std::make_unique<const std::string>(std::move(*body));
  return slot.get();
}

// The extended policy, built once for each policy text and list of script
// hashes. Only a handful of policies are ever used; past that they are built
// anew each time rather than kept without bound.
std::string policy_for(std::string_view policy, const PageTable& table) {
  struct Kept {
    const std::string_view* hashes;
    size_t hash_count;
    std::string policy;
    std::string extended;
  };
  static std::mutex mu;
  static auto* kept = new std::vector<Kept>;
  std::lock_guard lock(mu);
  for (const auto& k : *kept)
    if (k.hashes == table.script_hashes && k.hash_count == table.script_hash_count && k.policy == policy)
      return k.extended;
  std::string extended = extend_policy(policy, table);
  // The policy text is copied, since the caller's view may not outlive the call.
  if (kept->size() < 8) kept->push_back({table.script_hashes, table.script_hash_count, std::string(policy), extended});
  return extended;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the policy at ";", drops empty pieces and joins the rest with "; ". With one hash H,
// "img-src *;; script-src 'self';" becomes "img-src *; script-src 'self' H".
std::string extend_policy(std::string_view policy, const PageTable& table) {
  std::vector<std::string> directives;
  bool extended = false;
  size_t start = 0;
  // After a final ";" `start` equals the size, which gives one last empty piece; the last piece
  // then sets `start` past the size and ends the loop.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = trim_blanks(policy.substr(start, end - start));
    start = end + 1;
    if (d.empty()) continue;
    std::string text(d);
    // The whole name is compared, so "script-src-elem" is left as it is.
    if (d.substr(0, d.find(' ')) == "script-src") {
      for (size_t i = 0; i < table.script_hash_count; ++i) {
        text += ' ';
        text += table.script_hashes[i];
      }
      extended = true;
    }
    directives.push_back(std::move(text));
  }
  if (!extended && table.script_hash_count > 0) {
    std::string text = "script-src";
    for (size_t i = 0; i < table.script_hash_count; ++i) {
      text += ' ';
      text += table.script_hashes[i];
    }
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string media_type(std::string_view path, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (ends_with(path, ext)) return std::string(type);
  if (content.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (content.substr(0, 4) == "wOF2") return "font/woff2";
  // Only spaces and tabs within the first 64 bytes are skipped before looking for the HTML
  // opening.
  const std::string_view head = trim_blanks(content.substr(0, 64));
  if (head.substr(0, 9) == "<!DOCTYPE" || head.substr(0, 9) == "<!doctype" || head.substr(0, 5) == "<html")
    return "text/html";
  return "application/octet-stream";
}

std::optional<Page> lookup_page(const PageTable& table, std::string_view requested, std::string_view policy) {
  // Dropped before decoding, so an escaped slash at the end stays part of the path. "/" becomes
  // empty here and so "index.html" below.
  if (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
  std::string path = velk::text::percent_decode(requested);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const PageEntry* found = nullptr;
  std::string candidate;
  // The first hit wins: "/docs/" is tried as "/docs", "/docs.html" and "/docs/index.html".
  for (std::string_view suffix : {"", ".html", "/index.html"}) {
    candidate.clear();
    candidate += '/';
    candidate += path;
    candidate += suffix;
    found = find_page(table, candidate);
    if (found) break;
  }
  if (!found) found = find_page(table, "/index.html");
  if (!found) return std::nullopt;

  const std::string* body = decompressed(*found);
  if (!body) return std::nullopt;
  Page page;
  // Judged by the entry found, not the request, so "/docs" answered from "/docs.html" is still
  // text/html.
  page.mime = media_type(found->path, *body);
  if (page.mime == "text/html" && !policy.empty()) page.policy = policy_for(policy, table);
  page.body = *body;
  page.brotli = std::string_view(reinterpret_cast<const char*>(found->data), found->size);
  return page;
}

}  // namespace tk
