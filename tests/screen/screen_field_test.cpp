/*
 * Checks the commands that keep hold of the focused text field, read it again later and take words
 * back out of it, along with the helpers that cut text by UTF-16 units. A watch must come first,
 * since reading and removing both work on the field it kept. A successful removal lets the field
 * go, while a failed one keeps it. The simulated text area really edits its value when its
 * selection is replaced or Delete is pressed, so tests can compare the text afterwards.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/linux/stand_in/key_events.h"
#include "platform/linux/stand_in/running_apps.h"
#include "screen/field.h"
#include "screen_support.h"
#include "support.h"
#include "util/utf16.h"

using testing_support::repeat;
namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;
using namespace std::chrono_literals;

// Notes in front with a focused text area that behaves like a real one:
// setting the selected text replaces the selection, and Delete removes it.
class Field : public Scene {
 public:
  // Public, like the members below, because the case tables hold lambdas that change the scene
  // through a Field reference. Some tests also call it again to rebuild the scene between cases.
  void SetUp() override {
    Scene::SetUp();
    // The settle loop waits on the calling thread: its pauses pass at once.
    clock->set_auto_advance(true);
    app = sax::add_app(kAppPid);
    area = sax::add_element(kAppPid, "AXTextArea");
    sax::set(app, "AXFocusedUIElement", sax::Ref{area});
    // Removal by the Delete key depends on the element itself saying it has the focus; the case
    // "focus lost" clears this.
    sax::set(area, "AXFocused", ax::Boolean{true});
    // Offsets count UTF-16 units. "Hi " is units 0 to 2, the emoji 3 and 4, " there" 5 to 10 and "
    // friend" 11 to 17, so the caret at 18 stands at the end.
    set_text(u"Hi \U0001F600 there friend");
    sax::set(area, "AXSelectedTextRange", ax::Range{18, 0});
    sax::settable(area, "AXSelectedTextRange");
    sax::on_set(area, "AXSelectedText", [this](const sax::Value& v) {
      replace_selection(velk::utf16::from_utf8(std::get<ax::Text>(v).text));
      return ax::Error::Success;
    });
    platform::stand_in::on_key_posted([this](const platform::stand_in::PostedKey& key) {
      // One Delete posts two events, a press and a release, and the edit belongs to the press
      // alone.
      if (key.down && key.key == 51) replace_selection(u"");
    });
  }
  void set_text(std::u16string units) { sax::set(area, "AXValue", sax::Text16{std::move(units)}); }
  std::u16string text() { return velk::utf16::from_utf8(sax::text(area, "AXValue").value_or("")); }
  // Works on UTF-16 because the range counts those units. The selection must hold a range that
  // starts within the text. Afterwards it shrinks to a caret behind the new text: replacing {5, 6}
  // with nothing leaves {5, 0}.
  void replace_selection(const std::u16string& with) {
    auto r = std::get<ax::Range>(*sax::get(area, "AXSelectedTextRange"));
    auto t = text();
    t.replace(static_cast<size_t>(r.location), static_cast<size_t>(r.length), with);
    set_text(t);
    sax::set(area, "AXSelectedTextRange", ax::Range{r.location + static_cast<int64_t>(with.size()), 0});
  }

  tk::Json watch() { return answer("mac_watch_field"); }
  tk::Json read() { return answer("mac_read_watched"); }
  // The expected words go along with the offsets so that the command can tell whether the text at
  // that place is still the same.
  static tk::Json removal(size_t start, size_t length, std::string expected) {
    return {{"start", start}, {"length", length}, {"expected", std::move(expected)}};
  }
  velk::Result<tk::Json> remove(size_t start, size_t length, std::string expected) {
    auto a = call("mac_remove_watched", removal(start, length, std::move(expected)));
    if (!a.ok()) return velk::Err{a.error()};
    return a.value().json;
  }

  NodeId app = 0, area = 0;
};

TEST_F(Field, WatchKeepsTheFocusedTextFieldAndAnswersItsTextAndCaret) {
  EXPECT_EQ(watch().dump(), R"({"value":"Hi 😀 there friend","caret":18})");
  EXPECT_EQ(held(), 1) << "the field is kept";
  EXPECT_EQ(read(), "Hi 😀 there friend");
  // Two short timeouts are set in all, first on the app and then on the field. The read of the
  // kept field adds none.
  const auto set = sax::timeouts_set();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], (std::pair<NodeId, float>{app, 0.25f}));
  EXPECT_EQ(set[1], (std::pair<NodeId, float>{area, 0.25f}));

  // The caret is the end of the selection: start 3 plus length 2 gives 5.
  sax::set(area, "AXSelectedTextRange", ax::Range{3, 2});
  EXPECT_EQ(watch()["caret"], 5);
  EXPECT_EQ(held(), 1) << "the earlier field was released";
}

TEST_F(Field, WatchAnswersNullAndForgetsWhenThereIsNoWatchableField) {
  struct Case {
    const char* name;
    std::function<void(Field&)> scene;
  };
  const std::vector<Case> cases = {
      {"own window in front", [](Field&) { platform::stand_in::set_front(kOwnPid); }},
      {"no app in front", [](Field&) { platform::stand_in::set_front(std::nullopt); }},
      {"no grant", [](Field& f) { f.trust(false); }},
      {"password", [](Field& f) { sax::set(f.area, "AXSubrole", ax::Text{"AXSecureTextField"}); }},
      {"button", [](Field& f) { sax::set(f.area, "AXRole", ax::Text{"AXButton"}); }},
      {"web area", [](Field& f) { sax::set(f.area, "AXRole", ax::Text{"AXWebArea"}); }},
      {"no role", [](Field& f) { sax::unset(f.area, "AXRole"); }},
      {"120,000 characters", [](Field& f) { sax::set(f.area, "AXValue", ax::Text{repeat("a", 120000)}); }},
      {"value not a string", [](Field& f) { sax::set(f.area, "AXValue", ax::AttributedText{"a"}); }},
      {"no focus", [](Field& f) { sax::unset(f.app, "AXFocusedUIElement"); }},
      {"hanging app", [](Field&) { sax::app_hangs(kAppPid, true); }},
      {"gone", [](Field&) { sax::vanish_app(kAppPid); }},
  };
  // Changes such as a hanging or vanished app would carry over, so the whole scene is built anew
  // for each case.
  for (const auto& c : cases) {
    sax::reset();
    TearDown();
    SetUp();
    // There must be a kept field first, or the checks below could not show that it was forgotten.
    ASSERT_TRUE(watch().is_object());
    c.scene(*this);
    EXPECT_TRUE(watch().is_null()) << c.name;
    EXPECT_EQ(held(), 0) << c.name;
    EXPECT_TRUE(read().is_null()) << c.name;
    // Removing nothing succeeds while a field is kept, so this error proves that there is none.
    EXPECT_EQ(remove(0, 0, "").error(), "Velk no longer has the field it went into.") << c.name;
  }
}

TEST_F(Field, CaretIsNullWithoutAUsableRange) {
  // The caret needs start and length to be usable: a negative one, a value of another type and a
  // missing value are refused, and so is the largest start plus 1, whose sum does not fit in 64
  // bits.
  for (const sax::Value& range :
       std::vector<sax::Value>{ax::Range{-1, 0}, ax::Range{2, -3}, ax::Number{4}, sax::Missing{},
                               ax::Range{std::numeric_limits<int64_t>::max(), 1}}) {
    sax::set(area, "AXSelectedTextRange", range);
    EXPECT_TRUE(watch()["caret"].is_null());
  }
  sax::unset(area, "AXSelectedTextRange");
  EXPECT_TRUE(watch()["caret"].is_null());
  // An unusable selection costs the caret alone; the text is still answered and the field still
  // counts as watched.
  EXPECT_EQ(watch()["value"], "Hi 😀 there friend");
}

TEST_F(Field, AKeptFieldThatGrowsTooLongOrGoesReadsNull) {
  watch();
  // The limit counts characters and not UTF-16 units: 100,000 emoji take 200,000 units and are
  // still read, and one more emoji gives null.
  sax::set(area, "AXValue", ax::Text{repeat("\U0001F600", 100000)});
  EXPECT_EQ(read(), repeat("\U0001F600", 100000));
  sax::set(area, "AXValue", ax::Text{repeat("\U0001F600", 100001)});
  EXPECT_TRUE(read().is_null());
  sax::vanish(area);
  EXPECT_TRUE(read().is_null());
  // Unlike a watch that finds no field, a read that answers null does not let go of the field.
  EXPECT_EQ(held(), 1);
}

TEST(FieldUnits, CountUtf16UnitsAndRefuseWhatDoesNotFit) {
  // The emoji takes units 1 and 2, which puts b at 3 and makes the text four units long.
  const std::string text = "a\U0001F600b";  // a, two units, b
  EXPECT_EQ(field::units(text, 1, 2), "\U0001F600");
  // Unit 2 is the second half of the pair and cannot stand alone, so it comes out as the
  // replacement character.
  EXPECT_EQ(field::units(text, 2, 1), "\uFFFD");
  // An empty piece right at the end is allowed. One unit from the same start runs past the end and
  // gives nothing.
  EXPECT_EQ(field::units(text, 4, 0), "");
  EXPECT_EQ(field::units(text, 4, 1), std::nullopt);
  // The largest start plus 2 would wrap round to 1 and look as if it fitted, so the bounds must
  // hold without trusting that sum.
  EXPECT_EQ(field::units(text, std::numeric_limits<size_t>::max(), 2), std::nullopt);
  EXPECT_EQ(field::without(text, 1, 2), "ab");
  // Taking out a and the first half of the emoji leaves the other half behind, which turns into
  // the replacement character before b.
  EXPECT_EQ(field::without(text, 0, 2), "\uFFFDb");
  EXPECT_EQ(field::without(text, 2, std::numeric_limits<size_t>::max()), std::nullopt);
  EXPECT_EQ(field::without("", 0, 0), "");
}

TEST_F(Field, RemoveTakesTheWordsOutThroughTheSelection) {
  watch();
  // Units 5 to 10 are " there", with its leading space, so a single space is left between the
  // emoji and "friend".
  EXPECT_TRUE(remove(5, 6, " there").value().is_null());
  EXPECT_EQ(velk::utf16::to_utf8(text()), "Hi 😀 friend");
  EXPECT_EQ(held(), 0) << "forgotten after success";
  EXPECT_EQ(remove(5, 6, " there").error(), "Velk no longer has the field it went into.");
  // The app obeyed the empty selected text, so the Delete key was not needed.
  EXPECT_TRUE(platform::stand_in::posted_keys().empty());
}

TEST_F(Field, RemoveOfNothingSucceedsAtOnce) {
  watch();
  EXPECT_TRUE(remove(18, 0, "").value().is_null());
  EXPECT_EQ(velk::utf16::to_utf8(text()), "Hi 😀 there friend");
  EXPECT_EQ(held(), 0);
  // The clock would pass any pause by itself here, so zero elapsed time shows that nothing was
  // waited for.
  EXPECT_EQ(elapsed(), 0ms);
}

TEST_F(Field, RemoveFallsBackToDeleteWhenTheAppIgnoresTheEmptySelection) {
  // The app reports success but edits nothing, so the command has to look at the text and cannot
  // go by the status.
  sax::on_set(area, "AXSelectedText", [](const sax::Value&) { return ax::Error::Success; });
  watch();
  EXPECT_TRUE(remove(0, 3, "Hi ").value().is_null());
  EXPECT_EQ(velk::utf16::to_utf8(text()), "😀 there friend");
  // A press and a release. Eight pauses in 480 ms make 60 ms each, all spent before the key; once
  // Delete was pressed the new text was there at the first look.
  EXPECT_EQ(platform::stand_in::posted_keys().size(), 2u);
  EXPECT_EQ(platform::stand_in::posted_keys()[0].key, 51);
  // The settle loop waited its eight pauses for the text that never came.
  EXPECT_EQ(elapsed(), 480ms);
}

TEST_F(Field, RemoveFailuresKeepTheFieldAndSayWhy) {
  const std::string go_back = "Go back to where it was written, then say it again.";
  const std::string changed = "It has changed since it was written, so Velk left it as it is.";
  struct Case {
    const char* name;
    std::function<void(Field&)> scene;
    size_t start, length;
    std::string expected;
    std::string error;
  };
  // Ignoring reports success and does nothing, while refusing reports failure. The removal turns
  // to the Delete key after either, and the cases use both ways in.
  const auto ignore_selected_text = [](Field& f) {
    sax::on_set(f.area, "AXSelectedText", [](const sax::Value&) { return ax::Error::Success; });
  };
  const auto refuse_selected_text = [](Field& f) { sax::refuse_set(f.area, "AXSelectedText"); };
  // Some cases turn on the offsets in the 18-unit text. Start 4 is the second half of the emoji,
  // 13 plus 6 is 19 and so one past the end, and the largest start plus 2 wraps. All three count
  // as changed text, not as an error of their own.
  const std::vector<Case> cases = {
      {"other app in front",
       [](Field&) {
         platform::stand_in::set_workspace({{.pid = 9, .name = "Other"}});
         platform::stand_in::set_front(9);
       },
       0, 2, "Hi", go_back},
      {"no app in front", [](Field&) { platform::stand_in::set_front(std::nullopt); }, 0, 2, "Hi", go_back},
      {"pid unreadable", [](Field& f) { sax::fail_pid(f.area, ax::Error::CannotComplete); }, 0, 2, "Hi", go_back},
      {"terminal",
       [](Field&) { platform::stand_in::set_workspace({{.pid = kAppPid, .bundle_id = "com.apple.Terminal"}}); }, 0, 2,
       "Hi", "In a terminal, what is at the prompt is yours to change."},
      {"gone", [](Field& f) { sax::vanish(f.area); }, 0, 2, "Hi", "That field can no longer be read."},
      {"too long now", [](Field& f) { sax::set(f.area, "AXValue", ax::Text{repeat("a", 100001)}); }, 0, 2, "aa",
       "That field can no longer be read."},
      {"other words", [](Field&) {}, 0, 2, "Ho", changed},
      {"inside the emoji", [](Field&) {}, 4, 2, "\U0001F600", changed},
      {"past the end", [](Field&) {}, 13, 6, "friend", changed},
      {"vanished app", [](Field&) { sax::vanish_app(kAppPid); }, 0, 2, "Hi", "That field can no longer be read."},
      {"sum overflows", [](Field&) {}, std::numeric_limits<size_t>::max(), 2, "", changed},
      {"selection refused", [](Field& f) { sax::refuse_set(f.area, "AXSelectedTextRange"); }, 0, 2, "Hi",
       "That app would not let Velk select it."},
      {"changed another way",
       [](Field& f) {
         // The text becomes neither the old one nor the one hoped for, so the command stops and
         // asks the user to look.
         sax::on_set(f.area, "AXSelectedText", [&f](const sax::Value&) {
           f.set_text(u"something else");
           return ax::Error::Success;
         });
       },
       0, 2, "Hi", "That field changed as Velk took it back. Check what is there."},
      {"unreadable after emptying",
       [](Field& f) {
         // The value can no longer be read once the selection was set, so the outcome is unknown
         // and gets the same warning as a text that changed.
         sax::on_set(f.area, "AXSelectedText", [&f](const sax::Value&) {
           sax::fail_read(f.area, "AXValue", ax::Error::CannotComplete);
           return ax::Error::Success;
         });
       },
       0, 2, "Hi", "That field changed as Velk took it back. Check what is there."},
      {"delete path: focus lost",
       [&](Field& f) {
         refuse_selected_text(f);
         sax::set(f.area, "AXFocused", ax::Boolean{false});
       },
       0, 2, "Hi", go_back},
      {"delete path: selection elsewhere",
       [&](Field& f) {
         // Setting the range reports success, but the selection stays at 18. A Delete would then
         // act there and not on "Hi", so the removal gives up.
         ignore_selected_text(f);
         sax::on_set(f.area, "AXSelectedTextRange", [](const sax::Value&) { return ax::Error::Success; });
       },
       0, 2, "Hi", "That app wouldn't let Velk take it back. \u2318Z there may."},
      {"delete path: no grant",
       [&](Field& f) {
         refuse_selected_text(f);
         f.trust(false);
       },
       0, 2, "Hi", "Velk needs Accessibility to take it back."},
      {"delete path: keys fail",
       [&](Field& f) {
         refuse_selected_text(f);
         platform::stand_in::fail_event_source(true);
       },
       0, 2, "Hi", "Velk needs Accessibility to take it back."},
      {"delete path: nothing happens",
       [&](Field& f) {
         // The keys can be posted here, but the empty handler means that no text changes after
         // them.
         refuse_selected_text(f);
         platform::stand_in::on_key_posted({});
       },
       0, 2, "Hi", "Velk could not tell it was taken back. Check what is there."},
  };
  for (const auto& c : cases) {
    sax::reset();
    TearDown();
    SetUp();
    // This switch is set back by hand before each case, and once more after the loop so that later
    // tests can post keys.
    platform::stand_in::fail_event_source(false);
    ASSERT_TRUE(watch().is_object());
    // The scene turns bad after the watch, so each failure meets a field that was kept under good
    // conditions.
    c.scene(*this);
    const auto r = remove(c.start, c.length, c.expected);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(held(), 1) << c.name << ": the field stays kept";
  }
  platform::stand_in::fail_event_source(false);
}

TEST_F(Field, ARemovalHoldsTheStateSoAWatchWaitsForIt) {
  watch();
  // Neither the selection nor, with the handler below emptied, the Delete key has an effect, so
  // the removal goes through its waits in full and stays busy long enough to be observed.
  sax::on_set(area, "AXSelectedText", [](const sax::Value&) { return ax::Error::Success; });
  platform::stand_in::on_key_posted({});
  // With the clock standing still, the removal stops in its first pause until the test moves time
  // on.
  clock->set_auto_advance(false);
  auto removing = start_call("mac_remove_watched", removal(0, 2, "Hi"));
  ASSERT_TRUE(waiting());  // in the settle loop, holding the lock
  auto watching = start_call("mac_watch_field");
  // These are 20 ms of real time, not of the scene's clock. The main queue is drained throughout,
  // so a watch that did not have to wait would have the chance to finish.
  const auto until = std::chrono::steady_clock::now() + 20ms;
  while (std::chrono::steady_clock::now() < until) shell.app->drain_main_queue();
  EXPECT_NE(watching.wait_for(0ms), std::future_status::ready);
  // Automatic advance goes on before the step, so that the pauses after the first one pass too.
  clock->set_auto_advance(true);
  clock->advance(1s);
  // The watch ends last (the removal's lock held it back), so the handle
  // count is checked with neither under way.
  const auto watched = finish("mac_watch_field", std::move(watching));
  ASSERT_TRUE(watched.ok());
  EXPECT_EQ(watched.value().json["value"], "Hi \U0001F600 there friend") << "the watch ran after the removal";
  const auto removed = finish("mac_remove_watched", std::move(removing));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Velk could not tell it was taken back. Check what is there.");
}

}  // namespace
