#pragma once
// The shell's own shared states, registered at start-up. Each is locked only
// while data moves in or out.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct PendingLinks {
  std::mutex mu;
  std::vector<std::string> links;
};

struct PendingSignIn {
  std::mutex mu;
  std::optional<std::string> answer;
};

struct ServiceRequest {
  std::string kind;  // "ask", "read" or "files"
  std::string text;
  std::vector<std::string> paths;
};

struct PendingServices {
  std::mutex mu;
  std::deque<ServiceRequest> requests;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct NotchGeometry {
  bool has_notch = false;
  double notch_width = 0, notch_height = 0, menu_bar_height = 0, panel_width = 0, panel_height = 0;
};

struct NotchState {
  std::mutex geometry_mu;
  NotchGeometry geometry;
  std::mutex frame_mu;
  std::optional<Rect> frame;
  std::mutex interactive_mu;
  std::optional<Rect> interactive;
  std::atomic<bool> pointer_inside{false};
};

struct DownloadedUpdate {
  std::string version;
  std::string archive_path;
};

struct Updates {
  std::mutex check;  // one check at a time
  std::mutex mu;
  std::optional<DownloadedUpdate> downloaded;
};

}  // namespace shell
