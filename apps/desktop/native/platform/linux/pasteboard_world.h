#pragma once
// The in-memory pasteboards, which the stand-in's controls fill.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pasteboard.h"

namespace platform {

namespace world {

struct PasteboardContents {
  std::optional<std::string> string;
  std::optional<std::vector<std::optional<std::string>>> file_urls;
};

struct PasteboardItem {
  std::string type;
  std::string bytes;  // as written; not checked for UTF-8
  bool operator==(const PasteboardItem&) const = default;
};

struct General {
  std::mutex mu;
  int64_t count = 0;
  std::vector<PasteboardItem> items;
  std::shared_ptr<const std::function<void()>> clear_hook;
  size_t clears = 0;
};

// Never destroyed: threads still running at exit may copy.
General& general();
// Sets the bytes of `type`, in place when it is there already. Under g's lock.
void put(General& g, std::string_view type, std::string_view bytes);

}  // namespace world

struct Pasteboard {
  world::PasteboardContents contents;
};

}  // namespace platform
