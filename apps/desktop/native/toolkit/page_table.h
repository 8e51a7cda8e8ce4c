#pragma once
// The pages compiled into the program: Brotli-compressed files keyed by path
// with a perfect hash, and the hashes of their scripts for the page policy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tk {

struct PageEntry {
  std::string_view path;  // starts with "/"
  const unsigned char* data;
  size_t size;      // compressed
  size_t raw_size;  // decompressed
};

struct PageTable {
  const PageEntry* entries;
  size_t count;
  // slot -> entry index + 1, 0 when empty; the slot of a path is
  // page_hash(path, seed) % slot_count.
  const uint16_t* slots;
  size_t slot_count;
  uint64_t seed;
  // "'sha256-{base64}'" of each script.
  const std::string_view* script_hashes;
  size_t script_hash_count;
};

uint64_t page_hash(std::string_view path, uint64_t seed);

// The entry with exactly this path, found without a search.
const PageEntry* find_page(const PageTable& table, std::string_view path);

struct Page {
  std::string body;
  std::string mime;
  std::optional<std::string> policy;  // HTML pages only
  // The entry's stored Brotli bytes (they live as long as the table), for a
  // client that accepts them; empty when the page has no such form.
  std::string_view brotli;
};

// Resolves a requested path the way both the page server and the asset scheme
// do: one trailing "/" dropped, escapes decoded, then the path, ".html",
// "/index.html" and finally "index.html". HTML pages get `policy` with the
// script hashes added to script-src. Nothing only when the table has no
// "index.html" or an entry cannot be decompressed.
// Each entry is decompressed once, when first asked for, and the extended
// policy is built once: both are kept for the life of the process, so a
// table's bytes must never change (the compiled-in table's don't).
std::optional<Page> lookup_page(const PageTable& table, std::string_view requested, std::string_view policy);

// The policy with extra sources added to its script-src directive.
std::string extend_policy(std::string_view policy, const PageTable& table);

// A media type from the path's extension, or the content when the extension
// says nothing.
std::string media_type(std::string_view path, std::string_view content);

// `s` without spaces and tabs at either end, as HTTP header values are read.
std::string_view trim_blanks(std::string_view s);

}  // namespace tk
