#include "common/ocr.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "platform/text_recognition.h"
#include "util/text.h"

namespace ocr {

namespace {

bool before(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; }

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

velk::Result<std::string> recognize(const std::string& path) {
  auto found = platform::recognize_text(velk::text::utf8_lossy(path));
  if (!found.ok()) return velk::Err{found.error()};
  std::vector<Line> lines;
  lines.reserve(found.value().size());
  for (auto& l : found.value()) lines.push_back({std::move(l.text), l.x, l.y, l.height});
  return in_reading_order(std::move(lines));
}

}  // namespace ocr
