// Window events a backend reports bring the window's record up to date
// before the app's handler hears them.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using Kind = tk::WindowEvent::Kind;

TEST(WindowEvents, UpdateTheRecordBeforeTheHandler) {
  auto h = testing_support::make_app({testing_support::window("main", true), testing_support::window("notch", true)});
  std::vector<std::string> heard;
  tk::Handlers handlers;
  // Reads the window back from the app instead of taking the figures from the event, so a line
  // heard shows what the record held when the handler ran.
  handlers.window_event = [&](tk::App& app, const std::string& label, const tk::WindowEvent&) {
    const auto w = app.window(label);
    if (!w) return heard.push_back(label + " unknown");
    heard.push_back(label + (w->focused ? " focused" : " not focused") + " at " + std::to_string(int(w->x)) + "," +
                    std::to_string(int(w->y)) + " " + std::to_string(int(w->width)) + "x" +
                    std::to_string(int(w->height)));
  };
  handlers.setup = [&](tk::App& app) -> velk::Result<void> {
    // Moved brings the place alone and Resized the size alone, so main must still be 800x600 after
    // the first and still at 40,30 after the second.
    tk::WindowEvent moved{Kind::Moved};
    moved.x = 40;
    moved.y = 30;
    tk::WindowEvent resized{Kind::Resized};
    resized.width = 1000;
    resized.height = 700;
    app.window_event("notch", {Kind::Focused});
    app.window_event("main", moved);
    app.window_event("main", resized);
    app.window_event("main", {Kind::Focused});
    // Changes nothing that the handler prints, so its line repeats the one before.
    app.window_event("main", {Kind::CloseRequested});
    app.window_event("main", {Kind::Blurred});
    app.window_event("gone", moved);  // no such window: the handler still hears it
    // The code given here is what run() returns below.
    app.exit(0);
    return {};
  };
  ASSERT_EQ(h.app->run(std::move(handlers)), 0);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "notch focused at 0,0 800x600",
                       "main not focused at 40,30 800x600",
                       "main not focused at 40,30 1000x700",
                       "main focused at 40,30 1000x700",
                       "main focused at 40,30 1000x700",
                       "main not focused at 40,30 1000x700",
                       "gone unknown",
                   }));
  // No Blurred event names notch, so its record must have lost the focus through the events for
  // main.
  EXPECT_FALSE(h.app->window("notch")->focused);
}

}  // namespace
