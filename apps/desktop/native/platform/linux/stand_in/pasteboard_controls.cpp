/*
 * Builds pasteboards for tests and acts on the general one as another app would, with each access
 * to it made under its mutex.
 */
#include "platform/linux/stand_in/pasteboard.h"

namespace platform::stand_in {

using world::general;

std::shared_ptr<Pasteboard> make_pasteboard(PasteboardContents contents) {
  return std::make_shared<Pasteboard>(Pasteboard{std::move(contents)});
}

// Leaves clears and clear_hook untouched, since those concern only the program's own clearing. The
// change count goes up once here, however many items follow.
void copy_to_general(std::vector<PasteboardItem> items) {
  std::lock_guard lock(general().mu);
  auto& g = general();
  ++g.count;
  g.items.clear();
  for (auto& item : items) world::put(g, item.type, item.bytes);
}

std::vector<PasteboardItem> general_items() {
  std::lock_guard lock(general().mu);
  return general().items;
}

void reset_general(int64_t count) {
  std::lock_guard lock(general().mu);
  auto& g = general();
  g.count = count;
  g.items.clear();
  g.clear_hook.reset();
  g.clears = 0;
}

void on_general_clear(std::function<void()> hook) {
  std::lock_guard lock(general().mu);
  general().clear_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

size_t general_clears() {
  std::lock_guard lock(general().mu);
  return general().clears;
}

}  // namespace platform::stand_in
