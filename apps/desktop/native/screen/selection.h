#pragma once
// The selected text of the app in front: asked of its focused element, or
// copied with Command-C.
#include <memory>
#include <optional>
#include <string>

#include "toolkit/command.h"
#include "util/clock.h"

namespace tk {
class App;
}

namespace selection {

struct Selection {
  std::optional<std::string> text;
  bool known = false;
  std::optional<bool> editable;
  std::optional<uint64_t> too_long;
};
void to_json(tk::Json& j, const Selection& s);

// The answer for a non-empty selected text.
Selection from_text(std::string text, std::optional<bool> editable);
// What the focused element says is selected.
Selection read();
// Command-C in the front app, the copied plain text taken and the old plain
// text put back; waits on `clock`.
std::optional<std::string> copy(velk::Clock& clock);

// The command's body.
std::optional<std::string> mac_copy_selection(tk::App& app);

}  // namespace selection
