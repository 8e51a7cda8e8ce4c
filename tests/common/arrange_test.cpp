/*
 * Checks how an app is chosen from a spoken or typed name, or from the front of the screen when no
 * name is given. Each test first sets up a made-up workspace, then asks arrange::app_named and
 * compares the pid and the display name, or the error sentence. That workspace is shared state
 * outside the tests, so each one sets its own before asking.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/arrange.h"
#include "platform/linux/stand_in/running_apps.h"

namespace {

namespace ps = platform::stand_in;

// Policy 0 stands for a regular app, the kind a search by name can find; the tests use 1 and 2 for
// the others.
platform::RunningApp app(pid_t pid, std::optional<std::string> name, int policy = 0, bool hidden = false) {
  platform::RunningApp a;
  a.pid = pid;
  a.name = std::move(name);
  a.bundle_id = "com.example." + std::to_string(pid);
  a.activation_policy = policy;
  a.hidden = hidden;
  return a;
}

TEST(AppNamed, FindsByName) {
  ps::set_workspace({
      app(10, "Notes Helper"),
      app(11, "Background", 1),
      app(12, "Hidden Mail", 0, true),
      app(13, std::nullopt),
      app(14, "Notes"),
      app(15, "Music"),
      app(16, "Music Box"),
      app(17, "\u00c9diteur"),
  });
  // Music is in front, so the cases without a usable name must answer 15.
  ps::set_front(15);
  struct Case {
    std::optional<std::string> name;
    std::optional<pid_t> pid;  // nothing: the error
    // On success the app's own spelling, so "notes" gives "Notes"; on failure the full sentence,
    // which quotes the request trimmed but in its own case.
    std::string shown_or_error;
  } cases[] = {
      // An equal name wins over an earlier one that merely contains it.
      {"notes", 14, "Notes"},
      {"  NOTES\u00a0", 14, "Notes"},
      {"helper", 10, "Notes Helper"},
      // Hidden apps are found; apps that are not regular are not.
      {"mail", 12, "Hidden Mail"},
      {"Background", std::nullopt, "Background is not open."},
      // Contained in two and equal to neither.
      {" usi ", std::nullopt, "usi is not open."},
      {"music", 15, "Music"},
      {"box", 16, "Music Box"},
      {"\u00e9DITEUR", 17, "\u00c9diteur"},
      {"Nothing", std::nullopt, "Nothing is not open."},
      // No name: the app in front.
      {std::nullopt, 15, "Music"},
      {"", 15, "Music"},
      {" \t\u3000", 15, "Music"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    // The view points into c.name, which outlives the call.
    auto found = arrange::app_named(c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
    if (c.pid) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(found.value().app.pid, *c.pid);
      EXPECT_EQ(found.value().name, c.shown_or_error);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), c.shown_or_error);
    }
  }
}

// The policy filter applies to names only: the app in front is taken even with policy 1 or 2. One
// without a name is shown as "The app".
TEST(AppNamed, FrontAppWhateverItsPolicyAndNameless) {
  ps::set_workspace({app(20, std::nullopt, 2), app(21, "Agent", 1)});
  ps::set_front(21);
  auto found = arrange::app_named(std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().app.pid, 21);
  EXPECT_EQ(found.value().name, "Agent");
  ps::set_front(20);
  found = arrange::app_named("   ");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().app.pid, 20);
  EXPECT_EQ(found.value().name, "The app");
}

// An open app is not enough: none was put in front, and Notes is not chosen in its place.
TEST(AppNamed, NoAppInFront) {
  ps::set_workspace({app(30, "Notes")});
  auto found = arrange::app_named(std::nullopt);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "There is no app in front.");
}

TEST(AppNamed, TheProgramItselfIsACandidate) {
  ps::set_workspace({app(40, "Velk")});
  // Gives the program the same pid as the listed app, so a search that left itself out would find
  // nothing.
  ps::set_own_pid(40);
  auto found = arrange::app_named("velk");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().app.pid, 40);
}

}  // namespace
