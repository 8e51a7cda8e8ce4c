#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace velk {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  // Never destroyed: threads may still log while statics go away.
  static auto* mu = new std::mutex;
  std::lock_guard lock(*mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace velk
