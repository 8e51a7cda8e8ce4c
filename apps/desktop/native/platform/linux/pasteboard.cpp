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
