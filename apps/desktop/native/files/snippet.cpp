/*
 * Gives a short preview of one regular file. A picture extension leads to text recognition plus a
 * JPEG, any other file to its text, both clipped to the same length.
 */
#include <sys/stat.h>

#include "common/helpers.h"
#include "common/jpeg.h"
#include "common/ocr.h"
#include "files/finder.h"
#include "files/handed.h"
#include "files/names.h"
#include "util/base64.h"

namespace finder {

namespace {
constexpr size_t kSnippetChars = 1500;
}  // namespace

velk::Result<Snippet> snippet(const std::string& path) {
  struct stat st {};
  // stat would stop at a NUL and look at a shorter path, so such a path is refused first.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return velk::Err{"That file is not there any more."};
  if (picture_extension(extension(path))) {
    auto text = ocr::recognize(path);
    if (!text.ok()) return velk::Err{text.error()};
    auto jpeg = files::jpeg(files::names::argument(path));
    // A failed JPEG only leaves the image out, whereas failed recognition has already ended the
    // call with its error.
    return Snippet{"picture", actions::clip(text.value(), kSnippetChars),
                   jpeg.ok() ? std::optional<std::string>(velk::base64(jpeg.value())) : std::nullopt};
  }
  auto handed = files::read(path);
  if (!handed.ok()) return velk::Err{handed.error()};
  return Snippet{"text", actions::clip(handed.value().text.value_or(""), kSnippetChars), std::nullopt};
}

}  // namespace finder
