#pragma once
// Pasteboards: what the program reads of one that the system hands over (a
// Services entry's).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Opaque: read only through the functions below.
struct Pasteboard;

// The pasteboard's string of type NSPasteboardTypeString, if it has one.
std::optional<std::string> pasteboard_string(const Pasteboard& pb);

// For each item in order, its string of type NSPasteboardTypeFileURL (nothing
// for an item without one); nothing when the pasteboard has no item list.
std::optional<std::vector<std::optional<std::string>>> pasteboard_file_urls(const Pasteboard& pb);

// The Linux stand-in's controls: pasteboards with given contents.
namespace stand_in {
struct PasteboardContents {
  std::optional<std::string> string;
  std::optional<std::vector<std::optional<std::string>>> file_urls;
};
std::shared_ptr<Pasteboard> make_pasteboard(PasteboardContents contents);
}  // namespace stand_in

}  // namespace platform
