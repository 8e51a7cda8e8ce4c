#include "platform/pasteboard.h"

namespace platform {

struct Pasteboard {
  stand_in::PasteboardContents contents;
};

std::optional<std::string> pasteboard_string(const Pasteboard& pb) { return pb.contents.string; }

std::optional<std::vector<std::optional<std::string>>> pasteboard_file_urls(const Pasteboard& pb) {
  return pb.contents.file_urls;
}

std::shared_ptr<Pasteboard> stand_in::make_pasteboard(PasteboardContents contents) {
  return std::make_shared<Pasteboard>(Pasteboard{std::move(contents)});
}

}  // namespace platform

#include <mutex>

#include "platform/linux/stand_in/pasteboard.h"
#include "util/text.h"

namespace platform {
namespace {

struct General {
  std::mutex mu;
  int64_t count = 0;
  std::vector<stand_in::PasteboardItem> items;
  std::shared_ptr<const std::function<void()>> clear_hook;
  size_t clears = 0;
};

General& general() {
  static auto* g = new General;
  return *g;
}

void put(General& g, std::string_view type, std::string_view bytes) {
  for (auto& item : g.items)
    if (item.type == type) {
      item.bytes = std::string(bytes);
      return;
    }
  g.items.push_back({std::string(type), std::string(bytes)});
}

}  // namespace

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
  put(general(), type, bytes);
  return true;
}

void stand_in::copy_to_general(std::vector<PasteboardItem> items) {
  std::lock_guard lock(general().mu);
  auto& g = general();
  ++g.count;
  g.items.clear();
  for (auto& item : items) put(g, item.type, item.bytes);
}

std::vector<stand_in::PasteboardItem> stand_in::general_items() {
  std::lock_guard lock(general().mu);
  return general().items;
}

void stand_in::reset_general(int64_t count) {
  std::lock_guard lock(general().mu);
  auto& g = general();
  g.count = count;
  g.items.clear();
  g.clear_hook.reset();
  g.clears = 0;
}

void stand_in::on_general_clear(std::function<void()> hook) {
  std::lock_guard lock(general().mu);
  general().clear_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

size_t stand_in::general_clears() {
  std::lock_guard lock(general().mu);
  return general().clears;
}

}  // namespace platform
