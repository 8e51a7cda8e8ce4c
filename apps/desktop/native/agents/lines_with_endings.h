#pragma once
// Text taken apart into lines in a way that puts it back together byte for
// byte: how the program reads and edits Codex's configuration without
// touching anything but the one line it changes.
#include <string_view>
#include <vector>

namespace agents {

struct LineWithEnding {
  std::string_view text;    // without its ending
  std::string_view ending;  // "\n", "\r\n", or "" for a last line without one
};

// The lines of `text` in order, views into it; text and ending of each, one
// after the other, give `text` back. "" has no lines. A carriage return
// belongs to the ending only right before the line feed.
std::vector<LineWithEnding> lines_with_endings(std::string_view text);

}  // namespace agents
