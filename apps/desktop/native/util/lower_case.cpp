/*
 * Maps UTF-8 text to lower or upper case through ICU. Both public functions hand their ICU routine
 * to mapped(), which first makes the input valid UTF-8. When ICU reports a failure, that valid but
 * unmapped text comes back in place of an error.
 */
#include "util/lower_case.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "util/text.h"

namespace velk::text {

namespace {

using Mapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapped(std::string_view s, Mapping map_text) {
  std::string valid = utf8_lossy(s);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return valid;
  // Lower case can grow a text (U+0130 becomes two scalars), so measure first.
  std::string out(valid.size() + 16, '\0');
  // The second pass uses the length ICU reported on overflow: 10 bytes that grow to 30 overflow
  // the 26-byte buffer, then fit exactly.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = map_text(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                         static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return valid;
}

}  // namespace

std::string lower_case(std::string_view s) { return mapped(s, &ucasemap_utf8ToLower); }
std::string upper_case(std::string_view s) { return mapped(s, &ucasemap_utf8ToUpper); }

}  // namespace velk::text
