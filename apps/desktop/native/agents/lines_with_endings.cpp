#include "agents/lines_with_endings.h"

namespace agents {

std::vector<LineWithEnding> lines_with_endings(std::string_view text) {
  std::vector<LineWithEnding> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, {}});
      break;
    }
    const size_t cut = end > 0 && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back({text.substr(0, cut), text.substr(cut, end + 1 - cut)});
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace agents
