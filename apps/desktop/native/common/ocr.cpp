#include "common/ocr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <string_view>

#include "common/scratch_file.h"
#include "common/sips.h"
#include "platform/text_recognition.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/text.h"

namespace ocr {

namespace {

bool before(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; }

// Whether the regular file at `path` begins as an ISO media file, a HEIF
// among them: its first box is "ftyp".
bool iso_media(const std::string& path) {
  velk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  char head[8];
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd.get(), head, 8, 0) == 8 &&
         std::string_view(head + 4, 4) == "ftyp";
}

// The recogniser reads no HEIF: sips (velk-mac off the Mac, whose box rule,
// caps and fenced reader decide what is a picture) makes a PNG of it in a
// private scratch folder, and that is read. Whatever sips refuses is no
// picture.
velk::Result<std::vector<platform::RecognizedLine>> recognize_heif(const std::string& path,
                                                                   std::chrono::milliseconds budget) {
  const char* const kNotAPicture = "The file is not a picture that can be read.";
  auto folder = actions::scratch_folder("ocr");
  if (!folder.ok()) {
    velk::log("ocr", "no scratch folder for a HEIF: {}", folder.error());
    return velk::Err{kNotAPicture};
  }
  const std::string png = (folder.value().path() / "picture.png").string();
  const std::string source = path.starts_with('-') ? "./" + path : path;
  auto ran = actions::run_sips({"-s", "format", "png", source, "--out", png}, std::chrono::seconds(60));
  if (!ran.ok()) velk::log("ocr", "{}", ran.error());
  if (!ran.ok() || !ran.value().ok) return velk::Err{kNotAPicture};
  return platform::recognize_text(png, budget);
}

}  // namespace

std::string in_reading_order(std::vector<Line> lines) {
  const auto centre = [](const Line& l) { return l.y + l.height * 0.5; };
  std::stable_sort(lines.begin(), lines.end(),
                   [&](const Line& a, const Line& b) { return before(centre(b), centre(a)); });
  std::vector<std::vector<Line*>> rows;
  for (auto& line : lines) {
    if (!rows.empty()) {
      const Line& first = *rows.back().front();
      const double a = first.height, b = line.height;
      const double larger = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
      // A comparison with NaN is false: a new row.
      if (std::fabs(centre(first) - centre(line)) < 0.5 * larger) {
        rows.back().push_back(&line);
        continue;
      }
    }
    rows.push_back({&line});
  }
  std::string out;
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(), [](const Line* a, const Line* b) { return before(a->x, b->x); });
    std::string joined;
    for (const Line* line : row) {
      const auto text = velk::text::trim(line->text);
      if (text.empty()) continue;
      if (!joined.empty()) joined += "  ";
      joined += text;
    }
    if (joined.empty()) continue;
    if (!out.empty()) out += '\n';
    out += joined;
  }
  return out;
}

velk::Result<std::string> recognize(const std::string& path, std::chrono::milliseconds processor_budget) {
  const std::string readable = velk::text::utf8_lossy(path);
  auto found = iso_media(readable) ? recognize_heif(readable, processor_budget)
                                   : platform::recognize_text(readable, processor_budget);
  if (!found.ok()) return velk::Err{found.error()};
  std::vector<Line> lines;
  lines.reserve(found.value().size());
  for (auto& l : found.value()) lines.push_back({std::move(l.text), l.x, l.y, l.height});
  return in_reading_order(std::move(lines));
}

}  // namespace ocr
