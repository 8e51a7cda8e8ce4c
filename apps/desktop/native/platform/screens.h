#pragma once
// The displays and the pointer, in one desktop space: top-left origin, y
// growing downwards, logical points.
#include <string>
#include <vector>

namespace platform {

struct Screen {
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;
  // What windows may use: the frame less the menu bar and the Dock.
  double visible_x = 0, visible_y = 0, visible_width = 0, visible_height = 0;
  double scale = 1;  // physical pixels per point
};

struct Point {
  double x = 0, y = 0;
};

// The first is the main screen.
std::vector<Screen> screens();
Point pointer();

// The Linux stand-in's controls. It starts with one 1512×982 screen at scale
// 2 and the pointer at its top-left corner.
namespace stand_in {
void set_screens(std::vector<Screen> screens);
void set_pointer(Point at);
void reset_screens();  // back to the starting scene
}  // namespace stand_in

}  // namespace platform
