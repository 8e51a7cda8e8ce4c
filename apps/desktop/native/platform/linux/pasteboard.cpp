/*
 * Keeps the general pasteboard as one list of typed byte strings behind a mutex, and answers reads
 * with copies. A write replaces only its own type, so a caller that wants the other types gone
 * clears first. Clearing moves the change count; writing does not.
 */
#include "platform/pasteboard.h"

#include "platform/linux/pasteboard_world.h"
#include "util/text.h"

namespace platform {

using world::general;

world::General& world::general() {
  static auto* g = new General;
  return *g;
}

void world::put(General& g, std::string_view type, std::string_view bytes) {
  // Replacing in place keeps one item per type, in order of first write.
  for (auto& item : g.items)
    if (item.type == type) {
      item.bytes = std::string(bytes);
      return;
    }
  g.items.push_back({std::string(type), std::string(bytes)});
}

std::optional<std::string> pasteboard_string(const Pasteboard& pb) { return pb.contents.string; }

std::optional<std::vector<std::optional<std::string>>> pasteboard_file_urls(const Pasteboard& pb) {
  return pb.contents.file_urls;
}

int64_t general_change_count() {
  std::lock_guard lock(general().mu);
  return general().count;
}

std::vector<std::string> general_types() {
  std::lock_guard lock(general().mu);
  std::vector<std::string> out;
  for (const auto& item : general().items) out.push_back(item.type);
  return out;
}

std::optional<std::string> general_string() {
  std::lock_guard lock(general().mu);
  // An item with no bytes still answers an empty string, not nullopt.
  for (const auto& item : general().items)
    if (item.type == kPasteboardStringType) return velk::text::utf8_lossy(item.bytes);
  return std::nullopt;
}

int64_t general_clear() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(general().mu);
    hook = general().clear_hook;
  }
  // Runs unlocked, since the mutex is not recursive and a hook may use the pasteboard; what it
  // writes is wiped below.
  if (hook) (*hook)();
  std::lock_guard lock(general().mu);
  auto& g = general();
  ++g.clears;
  g.items.clear();
  return ++g.count;
}

bool general_set_string(std::string_view text) { return general_set_data(kPasteboardStringType, text); }

bool general_set_data(std::string_view type, std::string_view bytes) {
  std::lock_guard lock(general().mu);
  world::put(general(), type, bytes);
  return true;
}

}  // namespace platform
