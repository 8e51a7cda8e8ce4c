#include <gtest/gtest.h>

#include "platform/accessibility.h"
#include "platform/linux/stand_in/accessibility.h"
#include "util/clock.h"
#include "util/utf16.h"

namespace {

namespace ax = platform::ax;
namespace sax = platform::stand_in::ax;
using namespace std::chrono_literals;

class StandInAx : public ::testing::Test {
 protected:
  void SetUp() override {
    base = sax::live_references();
    app = sax::add_app(42);
    child = sax::add_element(42, "AXButton");
    sax::set(app, "AXChildren", sax::RefList{{child, child}});
    sax::set(app, "AXFocusedUIElement", sax::Ref{child});
  }
  int64_t base = 0;
  sax::NodeId app = 0, child = 0;
};

TEST_F(StandInAx, EveryHandleIsOneReferenceUntilItGoes) {
  {
    auto a = ax::application(42);
    EXPECT_EQ(sax::live_references() - base, 1);
    auto read = ax::copy_attribute(*a, "AXChildren");
    // One for the application and one for each of the two list entries, 1 + 2 = 3: two handles to
    // the same node are counted separately.
    EXPECT_EQ(sax::live_references() - base, 3);
    auto copy = std::get<ax::Elements>(*read.value)[0];
    EXPECT_EQ(sax::live_references() - base, 4);
    EXPECT_TRUE(copy.same_as(std::get<ax::Elements>(*read.value)[1]));
    ax::Element moved = std::move(copy);
    EXPECT_EQ(sax::live_references() - base, 4);
  }
  EXPECT_EQ(sax::live_references() - base, 0);
}

TEST_F(StandInAx, ValuesComeBackByKind) {
  auto a = *ax::application(42);
  sax::set(app, "T16", sax::Text16{u"a\xD800"});
  sax::set(app, "Bytes", ax::Text{"\xC3("});
  sax::set(app, "Frame", ax::Rect{1, 2, 3, 4});
  sax::set(app, "Gone", sax::Missing{});
  EXPECT_EQ(std::get<ax::Text>(*ax::copy_attribute(a, "T16").value).text, "a\uFFFD");
  // 0xC3 opens a two-byte character but "(" cannot continue it, so only the first byte is replaced
  // and the bracket is kept.
  EXPECT_EQ(std::get<ax::Text>(*ax::copy_attribute(a, "Bytes").value).text, "\uFFFD(");
  EXPECT_EQ(std::get<ax::Rect>(*ax::copy_attribute(a, "Frame").value).width, 3);
  auto missing = ax::copy_attribute(a, "Gone");
  // An attribute set to Missing reads as Success without a value, while a name that was never set
  // is an error, so a caller has to check both fields.
  EXPECT_EQ(missing.error, ax::Error::Success);
  EXPECT_FALSE(missing.value);
  EXPECT_EQ(ax::copy_attribute(a, "Nope").error, ax::Error::AttributeUnsupported);
  std::vector<ax::Read> many;
  // The batch succeeds as a whole even when one name fails; each entry carries its own error, in
  // the order the names were given.
  ASSERT_EQ(ax::copy_attributes(a, {"Frame", "Nope"}, many), ax::Error::Success);
  EXPECT_TRUE(many[0].value);
  EXPECT_EQ(many[1].error, ax::Error::AttributeUnsupported);
}

TEST_F(StandInAx, SetsActionsAndHooks) {
  auto a = *ax::application(42);
  EXPECT_EQ(ax::set_attribute(a, "AXValue", ax::Text{"x"}), ax::Error::AttributeUnsupported);
  sax::settable(app, "AXValue");
  bool settable = false;
  sax::set(app, "AXValue", ax::Text{""});
  EXPECT_EQ(ax::is_settable(a, "AXValue", settable), ax::Error::Success);
  EXPECT_TRUE(settable);
  EXPECT_EQ(ax::set_attribute(a, "AXValue", ax::Text{"x"}), ax::Error::Success);
  EXPECT_EQ(sax::text(app, "AXValue"), "x");
  sax::on_set(app, "AXValue", [](const sax::Value&) { return ax::Error::Success; });  // accepts, does nothing
  EXPECT_EQ(ax::set_attribute(a, "AXValue", ax::Text{"y"}), ax::Error::Success);
  // The hook's Success took the place of storing the value, so the text is still "x" from the
  // earlier set.
  EXPECT_EQ(sax::text(app, "AXValue"), "x");
  sax::refuse_set(app, "AXValue", ax::Error::Failure);
  EXPECT_EQ(ax::set_attribute(a, "AXValue", ax::Text{"z"}), ax::Error::Failure);

  int pressed = 0;
  sax::add_action(app, "AXPress", [&] {
    ++pressed;
    return ax::Error::Success;
  });
  EXPECT_EQ(ax::perform_action(a, "AXPress"), ax::Error::Success);
  EXPECT_EQ(ax::perform_action(a, "AXPick"), ax::Error::ActionUnsupported);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(sax::performed(app), std::vector<std::string>{"AXPress"});
}

TEST_F(StandInAx, TimeoutsPerHandleAndTheDefaultThroughTheSystemWideElement) {
  auto clock = std::make_shared<velk::ManualClock>();
  // Waits move this clock forward by themselves, so the timeouts below pass without real waiting.
  clock->set_auto_advance(true);
  sax::use_clock(clock);
  const auto start = clock->now();
  const auto elapsed = [&] { return clock->now() - start; };
  sax::hang(app);
  auto a = *ax::application(42);
  EXPECT_EQ(ax::copy_attribute(a, "AXRole").error, ax::Error::CannotComplete);
  EXPECT_EQ(elapsed(), 6s);
  auto sys = *ax::system_wide();
  ASSERT_EQ(ax::set_messaging_timeout(sys, 1.0f), ax::Error::Success);
  // This handle was made before the default changed, yet it now waits 1s: 6s + 1s = 7s.
  EXPECT_EQ(ax::copy_attribute(a, "AXRole").error, ax::Error::CannotComplete);
  EXPECT_EQ(elapsed(), 7s);
  ASSERT_EQ(ax::set_messaging_timeout(a, 0.25f), ax::Error::Success);
  EXPECT_EQ(ax::copy_attribute(a, "AXRole").error, ax::Error::CannotComplete);
  EXPECT_EQ(elapsed(), 7250ms);
  auto again = *ax::application(42);  // another handle keeps the default
  EXPECT_EQ(ax::copy_attribute(again, "AXRole").error, ax::Error::CannotComplete);
  EXPECT_EQ(elapsed(), 8250ms);
  sax::hang(app, false);
  sax::answer_after(app, 200ms);
  // 200ms fits within the 250ms set on this handle, so the read succeeds and adds only the delay:
  // 8250 + 200 = 8450.
  EXPECT_EQ(ax::copy_attribute(a, "AXRole").error, ax::Error::Success);
  EXPECT_EQ(elapsed(), 8450ms);
  EXPECT_EQ(ax::set_messaging_timeout(a, -1), ax::Error::IllegalArgument);
}

TEST_F(StandInAx, PidsElementsAtPointsAndVanishing) {
  auto a = *ax::application(42);
  pid_t pid = 0;
  EXPECT_EQ(ax::pid_of(a, pid), ax::Error::Success);
  EXPECT_EQ(pid, 42);
  sax::fail_every_pid(ax::Error::Failure);
  EXPECT_EQ(ax::pid_of(a, pid), ax::Error::Failure);
  sax::fail_every_pid(std::nullopt);
  sax::place(child, {10, 10, 5, 5});
  auto sys = *ax::system_wide();
  std::optional<ax::Element> found;
  // The frame runs from 10 up to, but not including, 10 + 5 = 15: a y of 14.9 hits, an x of 15
  // does not.
  EXPECT_EQ(ax::element_at(sys, 10.f, 14.9f, found), ax::Error::Success);
  EXPECT_EQ(sax::id_of(*found), child);
  EXPECT_EQ(ax::element_at(sys, 15.f, 10.f, found), ax::Error::NoValue);
  sax::vanish(child);
  EXPECT_EQ(ax::element_at(sys, 10.f, 10.f, found), ax::Error::NoValue);
  // The focus attribute still gives out a handle to the vanished node; the failure shows only when
  // that handle is read.
  auto held = std::get<ax::Element>(*ax::copy_attribute(a, "AXFocusedUIElement").value);
  EXPECT_EQ(ax::copy_attribute(held, "AXRole").error, ax::Error::InvalidElement);
  EXPECT_EQ(ax::copy_attribute(*ax::application(7), "AXRole").error, ax::Error::CannotComplete);
}

}  // namespace
