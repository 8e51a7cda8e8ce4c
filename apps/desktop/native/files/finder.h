#pragma once
// Work on the files selected in Finder: the selection itself, a short
// snippet of what one file says, renaming files after what they say,
// converting pictures and merging PDFs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/records.h"
#include "util/result.h"

namespace finder {

// A path's extension in lower case: what follows the last "." of its last
// component ("" when there is none, or when the only dot is the first
// character), invalid UTF-8 replaced.
std::string extension(std::string_view path);
// Whether `ext` (as extension() gives it) is one of the ten picture
// extensions.
bool picture_extension(std::string_view ext);

// What one file says, for naming or sorting it.
struct Snippet {
  std::string_view kind;               // "text" or "picture"
  std::string text;                    // at most 1500 characters
  std::optional<std::string> picture;  // Base64 JPEG
};
void to_json(tk::Json& j, const Snippet& s);

// The paths of the files selected in Finder, at most 100.
velk::Result<std::vector<std::string>> selection();
velk::Result<Snippet> snippet(const std::string& path);

// A name from the pages made a plain file name; nothing when none is left.
std::optional<std::string> plain_name(std::string_view name);
// The renames that happened, in the order asked.
std::vector<Renamed> rename(const std::vector<Rename>& renames);

// The new picture's file name: "{stem} {side}px.{ext}" with a size, else
// "{stem}.{ext}".
std::string copy_name(std::string_view source, std::string_view ext, bool sized, uint32_t side);
velk::Result<std::vector<std::string>> convert_images(const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& format,
                                                      const std::optional<uint32_t>& max_side);
velk::Result<std::string> merge_pdfs(const std::vector<std::string>& paths, const std::string& name);

}  // namespace finder
