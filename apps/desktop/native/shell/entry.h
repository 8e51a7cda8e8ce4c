#pragma once
// The entry panel: the keyboard panel for "entry.html" (typing to the
// assistant, the clipboard history, feedback, a mail reply), shown under the
// menu bar of the main screen and hidden again on request.
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/app.h"
#include "util/result.h"

namespace entry {

inline constexpr double kWidth = 620;
inline constexpr double kBelowMenuBar = 6;  // from the top of the visible frame
inline constexpr int kLevel = 27;

struct Mode {
  std::string_view name;
  double height;
};

// The exact words "feedback", "clips" and "reply" give their modes; anything
// else, nothing included, is "type".
Mode mode_for(const std::optional<std::string>& asked);

velk::Result<void> create(tk::App& app);

// Places the panel for the mode, shows it with the keyboard and tells its
// page the mode. Nothing happens when the panel does not exist.
void show(tk::App& app, const std::optional<std::string>& mode);
void hide(tk::App& app);

}  // namespace entry
