#include "screen/grab.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/jpeg.h"
#include "common/ocr.h"
#include "common/programs.h"
#include "common/scratch_file.h"
#include "platform/permissions.h"
#include "platform/run.h"
#include "util/base64.h"
#include "util/text.h"

namespace ocr {

namespace {

constexpr auto kChoosing = std::chrono::seconds(120);

// Whatever is at the path goes, never what a link there points to.
void remove_scratch(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The grant, asked for when missing.
bool may_capture() {
  if (platform::screen_capture_preflight()) return true;
  (void)platform::screen_capture_request();
  return false;
}

}  // namespace

velk::Result<std::optional<std::string>> capture() {
  const std::string program = actions::programs::screencapture();
  auto path = actions::scratch_path("grab", "png");
  if (!path.ok()) return velk::Err{"could not start " + program + ": " + path.error()};
  const std::string scratch = velk::text::utf8_lossy(path.value());
  auto ran = actions::run(program, {"-i", "-x", "-o", scratch}, kChoosing);
  // A run that failed (killed at its limit, say) may have written the file.
  if (!ran.ok()) {
    remove_scratch(scratch);
    return velk::Err{ran.error()};
  }
  // Only a regular file is a chosen box; anything else there goes.
  if (actions::is_regular_file(scratch)) return std::optional<std::string>(scratch);
  remove_scratch(scratch);
  return std::optional<std::string>();
}

velk::Result<std::optional<std::string>> grab() {
  if (!may_capture()) return velk::Err{"screen-recording"};
  auto chosen = capture();
  if (!chosen.ok() || !chosen.value()) return chosen;
  const std::string path = *chosen.value();
  auto text = recognize(path);
  remove_scratch(path);
  if (!text.ok()) return velk::Err{text.error()};
  return std::optional<std::string>(std::move(text).value());
}

velk::Result<std::optional<std::string>> grab_picture() {
  if (!may_capture()) return velk::Err{"screen-recording"};
  auto chosen = capture();
  if (!chosen.ok() || !chosen.value()) return chosen;
  const std::string path = *chosen.value();
  auto bytes = files::jpeg(path);
  remove_scratch(path);
  if (!bytes.ok()) return velk::Err{bytes.error()};
  return std::optional<std::string>(velk::base64(bytes.value()));
}

}  // namespace ocr
