#include "util/errors.h"

#include <string.h>

namespace velk {

std::string errno_text(int err) {
  char buf[256];
  // The GNU form: answers the text, which may or may not be in `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : "Unknown error " + std::to_string(err);
}

std::optional<std::string> exception_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    const char* what = caught.what();
    return std::string(what ? what : "");
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velk
