#pragma once
// The recipe the three panels ("notch", "pet", "entry") are made by: a
// hidden, borderless, transparent window for the page, turned into a
// non-activating panel that can be clicked (and, for the entry panel, typed
// into) while the person's app stays active.
#include <string>
#include <string_view>

#include "toolkit/app.h"
#include "util/result.h"

namespace panel {

// The notch and the pet never take the keyboard; the entry panel does.
inline const tk::PanelClass kFloatingPanel{"VelkOSFloatingPanel", false, false};
inline const tk::PanelClass kKeyPanel{"VelkOSKeyPanel", true, false};

// The window settings the panels share, for a page of the asset scheme.
tk::WindowConfig window(std::string label, std::string_view page, std::string title, double width, double height,
                        bool takes_first_click);

// Makes the window a panel of `panel_class` at `level`, registering the
// class first if no panel has. Does nothing off the main thread; the error
// is the toolkit's when it cannot reach the window.
velk::Result<void> make_panel(tk::App& app, const std::string& label, int level, const tk::PanelClass& panel_class);

// Builds the window and makes it a panel: what creating each panel starts
// with. The window is left hidden.
velk::Result<void> build(tk::App& app, const tk::WindowConfig& config, int level, const tk::PanelClass& panel_class);

// Lets the three panels appear in screen captures, or keeps them out; the
// main window is never changed.
void show_in_captures(tk::App& app, bool shown);

}  // namespace panel
