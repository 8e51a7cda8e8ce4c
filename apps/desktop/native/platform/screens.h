#pragma once
// The displays and the pointer, in one desktop space: top-left origin, y
// growing downwards, logical points.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Screen {
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;
  // What windows may use: the frame less the menu bar and the Dock.
  double visible_x = 0, visible_y = 0, visible_width = 0, visible_height = 0;
  double scale = 1;  // physical pixels per point
  // The camera housing: the top inset of the safe area and the widths of the
  // two strips of menu bar beside it. All three are 0 on a screen without one.
  double safe_area_top = 0;
  double aux_left_width = 0, aux_right_width = 0;
};

struct Point {
  double x = 0, y = 0;
};

// The first is the primary screen, the one whose top-left corner is the
// origin of the space.
std::vector<Screen> screens();
// The screen of the key window (the primary one when nothing is key), or
// nothing when the system reports none.
std::optional<Screen> main_screen();
Point pointer();

// The displays as Core Graphics reports them, in global display coordinates
// (the top-left corner of the main display is the origin, y grows
// downwards).
struct DisplayBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayBounds&) const = default;
};
// The pointer's location as an empty event made from the combined session
// state gives it; nothing when the event source or the event cannot be made.
std::optional<Point> event_pointer();
// The active displays' bounds in the system's order; nothing when the list
// cannot be had.
std::optional<std::vector<DisplayBounds>> active_display_bounds();
// The main display's bounds (all zero when there is none).
DisplayBounds main_display_bounds();
// The bounds of the display that holds the pointer, else the main display's;
// nothing when the pointer or the display list cannot be had.
std::optional<DisplayBounds> display_under_pointer();

// Screen-change notices (screens added, removed, moved, resized, a new
// resolution). `changed` is called on the main thread until the observer is
// removed.
uint64_t observe_screen_changes(std::function<void()> changed);
void remove_screen_observer(uint64_t id);

// A backend with a real display installs what it reads of it here; while one
// is installed, screens(), main_screen() and pointer() answer from it rather
// than from the stand-in's records. Its functions are called on any thread.
struct ScreensSource {
  std::function<std::vector<Screen>()> screens;
  std::function<std::optional<Screen>()> main_screen;
  std::function<Point()> pointer;
};
// Nothing: back to the stand-in's records.
void set_screens_source(std::optional<ScreensSource> source);
// The source's notice that its screens changed, sent on the caller's thread
// (the main one).
void screens_changed();

}  // namespace platform
