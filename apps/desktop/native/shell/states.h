#pragma once
// The shell's own shared states, registered at start-up. Each is locked only
// while data moves in or out.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/updater.h"
#include "toolkit/cmd/args.h"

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
// {"kind": "ask"|"read", "text": …} or {"kind": "files", "paths": […]}.
void to_json(tk::Json& j, const ServiceRequest& request);

struct PendingServices {
  std::mutex mu;
  std::deque<ServiceRequest> requests;
};

// A rectangle: the top-left corner and the size.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::rect;
};
void from_json(const tk::Json& j, Rect& r);

// What the notch page needs to draw the island.
struct NotchGeometry {
  double notch_width = 0, notch_height = 0, menu_bar_height = 0, panel_width = 0, panel_height = 0;
  bool has_notch = false;
  bool operator==(const NotchGeometry&) const = default;
};
void to_json(tk::Json& j, const NotchGeometry& g);

// Each part has its own lock; no two are held together.
struct NotchState {
  std::mutex geometry_mu;
  NotchGeometry geometry;  // the last placement's
  std::mutex frame_mu;
  std::optional<Rect> frame;  // the panel's frame in the desktop space
  std::mutex interactive_mu;
  std::optional<Rect> interactive;  // in the panel: top-left origin, the page's CSS pixels
  std::atomic<bool> pointer_over{false};
  // Whether the panel lets clicks through, as last applied. Kept apart from
  // what the pointer asks for, so that a refused change is asked for again
  // instead of leaving the panel swallowing clicks.
  std::atomic<bool> passes_clicks{true};
  std::atomic<bool> change_asked{false};  // one request on its way at a time
};

struct Updates {
  std::mutex check;                     // held by a running update_check, from its start to its answer
  std::mutex mu;                        // guards `ready` only while it is read, taken or put
  std::optional<updater::Ready> ready;  // downloaded and checked, in memory only
};

}  // namespace shell
