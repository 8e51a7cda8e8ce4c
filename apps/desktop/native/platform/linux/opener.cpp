// The desktop's opener, xdg-open, launched through the program runner.
#include "platform/opener.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "platform/run.h"

namespace platform {
namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
// xdg-open hands the address to the desktop's handler and ends, or, with no
// desktop to hand it to, runs a browser itself and lasts as long as that
// does: whichever it does, it has failed by now or it will not.
constexpr std::chrono::seconds kSettle{3};

velk::Result<void> xdg_open(const std::string& target) {
  // Never an option of xdg-open's: callers pass absolute paths and URLs with
  // a scheme, so this only guards against a caller's mistake.
  if (target.empty() || target.front() == '-')
    return velk::Err{fmt::format("could not open {}: not a URL or a path", target)};
  return actions::launch(kXdgOpen, {target}, kSettle);
}

}  // namespace

velk::Result<void> open_url(const std::string& url) { return xdg_open(url); }

// xdg-open cannot select an item: it opens the folder that holds it.
velk::Result<void> reveal_item(const std::string& path) {
  return xdg_open(std::filesystem::path(path).parent_path().string());
}

}  // namespace platform
