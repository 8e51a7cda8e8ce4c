// The desktop's opener, xdg-open, started through the program runner.
#include "platform/opener.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "platform/run.h"

namespace platform {
namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
// xdg-open hands the address to the desktop's handler and ends; a handler
// that keeps it waiting is cut off here.
// FIXME: the runner then ends the handler too, as it kills the whole group.
constexpr std::chrono::seconds kLimit{30};

velk::Result<void> xdg_open(const std::string& target) {
  // Never an option of xdg-open's: callers pass absolute paths and URLs with
  // a scheme, so this only guards against a caller's mistake.
  if (target.empty() || target.front() == '-')
    return velk::Err{fmt::format("could not open {}: not a URL or a path", target)};
  auto ran = actions::run(kXdgOpen, {target}, kLimit);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) {
    std::string why = ran.value().err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return velk::Err{fmt::format("{} failed: {}", kXdgOpen, why.empty() ? "no reason given" : why)};
  }
  return {};
}

}  // namespace

velk::Result<void> open_url(const std::string& url) { return xdg_open(url); }

// xdg-open cannot select an item: it opens the folder that holds it.
velk::Result<void> reveal_item(const std::string& path) {
  return xdg_open(std::filesystem::path(path).parent_path().string());
}

}  // namespace platform
