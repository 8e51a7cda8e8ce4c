#pragma once
// The notch panel: the window of "notch.html", a transparent panel of at most
// 680 × 460 points whose top edge lies on the top of the screen the person
// works on, centred on that screen's camera notch (or its middle). The page
// draws the island; the rest of the panel lets clicks through, and the panel
// takes the pointer only while it is over the area the page declares
// interactive.
//
// Lengths are points of the desktop space of platform/screens.h (top-left
// origin, y downwards); the interactive area is in panel coordinates, the
// page's own CSS pixels, origin at the panel's top-left corner.
#include <chrono>
#include <optional>
#include <vector>

#include "platform/screens.h"
#include "shell/states.h"
#include "toolkit/app.h"
#include "util/result.h"

namespace notch {

using Rect = shell::Rect;
using NotchGeometry = shell::NotchGeometry;

inline constexpr double kMaxWidth = 680;
inline constexpr double kMaxHeight = 460;
// Above the main menu (24) and status (25) levels, so the panel lies over the
// menu bar.
inline constexpr int kLevel = 27;
// What a screen without a notch gets.
inline constexpr double kPlainNotchWidth = 184;
inline constexpr double kPlainNotchHeight = 32;
inline constexpr std::chrono::milliseconds kPointerEvery{50};

// Where the panel goes on one screen, and what the page is told.
struct Placement {
  NotchGeometry geometry;
  Rect frame;
};

// The screen the panel goes to: the first that holds the pointer, else the
// main screen, else the first. A screen holds the points of its left and
// bottom edges but not of its right and top ones, so a point on an edge two
// screens share belongs to one of them.
std::optional<platform::Screen> screen_for(const std::vector<platform::Screen>& screens,
                                           const std::optional<platform::Screen>& main, platform::Point pointer);
Placement measure(const platform::Screen& screen);
// Whether the pointer is over the area, all four of its edges included.
bool over(const Rect& frame, const Rect& area, platform::Point pointer);
// The page's rectangle when it is a usable area: four finite values, a width
// and a height above 0. Anything else (null included) is no area.
std::optional<Rect> usable_area(const std::optional<Rect>& rect);

// Makes the panel, lets every click through it, places and shows it, and
// starts the pointer watcher and the screen-change observer (main thread).
velk::Result<void> create(tk::App& app);
// Places the panel on the screen that holds the pointer and tells the page;
// nothing when off the main thread, without a screen or without the panel.
std::optional<NotchGeometry> place(tk::App& app);
// One pass of the pointer watcher.
void watch_pointer(tk::App& app);

NotchGeometry geometry(tk::App& app);
std::optional<NotchGeometry> present(tk::App& app);
void set_interactive(tk::App& app, std::optional<Rect> area);

}  // namespace notch

namespace notch {

// Command bodies.
tk::Json notch_geometry(tk::App& app);
tk::Json notch_present(tk::App& app);
// `rect`: null or a decoded rectangle.
void notch_set_interactive(tk::App& app, std::optional<Rect> rect);

}  // namespace notch
