// plugin:webview: each window holds one web view of the same label, which
// fills it.
#include "toolkit/ops/call.h"
#include "toolkit/ops/geometry.h"

namespace tk::ops {
namespace {

Answer get_all_webviews(const Call& call) {
  Json out = Json::array();
  for (const auto& label : call.app.window_labels()) out.push_back(Json{{"windowLabel", label}, {"label", label}});
  return out;
}

// The view fills its window, so the window's own position serves, in pixels at its screen's scale.
// An unknown label ends in target_window's error.
Answer webview_position(const Call& call) {
  TK_LET(window, target_window(call));
  return position_json(window.x, window.y, scale_of(window));
}

Answer webview_size(const Call& call) {
  TK_LET(window, target_window(call));
  return size_json(window.width, window.height, scale_of(window));
}

}  // namespace

void declare_webview(Declarations& ops) {
  add(ops, "plugin:webview|get_all_webviews", get_all_webviews);
  // Answers null and changes nothing, so a page that calls it gets a success.
  add(ops, "plugin:webview|internal_toggle_devtools", [](const Call&) -> Answer { return Json(); });
  add(ops, "plugin:webview|webview_position", webview_position);
  add(ops, "plugin:webview|webview_size", webview_size);
}

}  // namespace tk::ops
