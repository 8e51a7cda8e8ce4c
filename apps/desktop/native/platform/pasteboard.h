#pragma once
// Pasteboards: what the program reads of one that the system hands over (a
// Services entry's), and the general pasteboard (the clipboard).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Opaque: read only through the functions below.
struct Pasteboard;

// The pasteboard's string of type NSPasteboardTypeString, if it has one.
std::optional<std::string> pasteboard_string(const Pasteboard& pb);

// For each item in order, its string of type NSPasteboardTypeFileURL (nothing
// for an item without one); nothing when the pasteboard has no item list.
std::optional<std::vector<std::optional<std::string>>> pasteboard_file_urls(const Pasteboard& pb);

// NSPasteboardTypeString.
inline constexpr std::string_view kPasteboardStringType = "public.utf8-plain-text";

// The general pasteboard. Safe from any thread; the system does not lock it
// for the program, so what it holds may change between two calls.
int64_t general_change_count();
// The type names of what it holds, in order (empty when it holds nothing).
std::vector<std::string> general_types();
// Its string of type NSPasteboardTypeString, invalid UTF-8 replaced.
std::optional<std::string> general_string();
// clearContents: empties it and answers the new change count.
int64_t general_clear();
// setString:forType: NSPasteboardTypeString; false when refused.
bool general_set_string(std::string_view text);
// setData:forType: under any type name (empty data declares the type).
bool general_set_data(std::string_view type, std::string_view bytes);

}  // namespace platform
