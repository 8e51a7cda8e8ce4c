/*
 * Checks two ways of getting the selected text: mac_selection, which reads it from the focused
 * element, and mac_copy_selection, which sends Command-C and takes the text from the pasteboard.
 * Tests of the first set attributes on a text field and compare the whole JSON answer. Tests of
 * the second install a key handler that plays the copying app, then check the answer and what is
 * left on the pasteboard. Because waits run on the scene's clock, a test either lets it advance by
 * itself or moves it step by step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/stand_in/pasteboard.h"
#include "platform/pasteboard.h"
#include "screen_support.h"
#include "support.h"

using testing_support::repeat;

namespace {

using namespace screen_support;
namespace ax = platform::ax;
namespace ps = platform::stand_in;
using sax::NodeId;

constexpr const char* kText = "public.utf8-plain-text";
// An item of this type beside the text marks that text as secret.
constexpr const char* kConcealed = "org.nspasteboard.ConcealedType";

// Notes in front with a focused text field.
class Selection : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    field = sax::add_element(kAppPid, "AXTextArea");
    sax::set(app, "AXFocusedUIElement", sax::Ref{field});
    sax::set(field, "AXValue", ax::Text{"the whole text"});
  }
  std::string read() { return answer("mac_selection").dump(); }

  NodeId app = 0, field = 0;
};

TEST_F(Selection, TheTableOfAnswers) {
  const std::string first = R"({"text":null,"known":false,"editable":null,"tooLong":null})";
  struct Case {
    std::string label;
    // Runs after the tree has been rebuilt for its case. The lambdas reach app and field through
    // the fixture, so they see the new nodes and not those from SetUp.
    std::function<void()> setup;
    std::string answer;
  } cases[] = {
      {"no grant", [&] { trust(false); }, first},
      {"no front app", [&] { ps::set_front(std::nullopt); }, first},
      {"no element", [&] { sax::fail_application(true); }, first},
      {"no focus", [&] { sax::unset(app, "AXFocusedUIElement"); }, first},
      {"focus hangs", [&] { sax::hang(app); }, first},
      {"password field, settable",
       [&] {
         sax::set(field, "AXSubrole", ax::Text{"AXSecureTextField"});
         sax::set(field, "AXSelectedText", ax::Text{"hunter2"});
         sax::settable(field, "AXValue");
       },
       R"({"text":null,"known":true,"editable":false,"tooLong":null})"},
      {"a text, settable",
       [&] {
         sax::set(field, "AXSelectedText", ax::Text{"  white  "});
         sax::settable(field, "AXValue");
       },
       R"({"text":"  white  ","known":true,"editable":true,"tooLong":null})"},
      {"white space only", [&] { sax::set(field, "AXSelectedText", ax::Text{" \n "}); },
       R"({"text":" \n ","known":true,"editable":false,"tooLong":null})"},
      {"empty, settable",
       [&] {
         sax::set(field, "AXSelectedText", ax::Text{""});
         sax::settable(field, "AXValue");
       },
       R"({"text":null,"known":true,"editable":true,"tooLong":null})"},
      {"no value", [&] { sax::set(field, "AXSelectedText", sax::Missing{}); },
       R"({"text":null,"known":true,"editable":false,"tooLong":null})"},
      {"not a text", [&] { sax::set(field, "AXSelectedText", ax::Number{3}); },
       R"({"text":null,"known":true,"editable":false,"tooLong":null})"},
      {"caret",
       [&] {
         sax::set(field, "AXSelectedTextRange", ax::Range{4, 0});
       },
       R"({"text":null,"known":true,"editable":false,"tooLong":null})"},
      {"range of 5",
       [&] {
         sax::set(field, "AXSelectedTextRange", ax::Range{4, 5});
       },
       R"({"text":null,"known":false,"editable":false,"tooLong":null})"},
      {"range not a range",
       [&] {
         sax::set(field, "AXSelectedTextRange", ax::Point{0, 0});
       },
       R"({"text":null,"known":false,"editable":false,"tooLong":null})"},
      {"settable question fails",
       [&] {
         sax::unset(field, "AXValue");
         sax::set(field, "AXSelectedText", ax::Text{"x"});
       },
       R"({"text":"x","known":true,"editable":null,"tooLong":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a new tree, so attributes, hangs and failures from the one before
    // cannot leak in. The front app and the grant are put back as well, since earlier cases change
    // them.
    sax::reset();
    sax::use_clock(clock);
    app = sax::add_app(kAppPid);
    field = sax::add_element(kAppPid, "AXTextArea");
    sax::set(app, "AXFocusedUIElement", sax::Ref{field});
    sax::set(field, "AXValue", ax::Text{"v"});
    ps::set_front(kAppPid);
    trust(true);
    c.setup();
    // A hanging element costs its timeouts on the manual clock.
    clock->set_auto_advance(true);
    EXPECT_EQ(read(), c.answer);
    clock->set_auto_advance(false);
  }
}

TEST_F(Selection, TwentyThousandCharactersAreTheMost) {
  // The limit counts characters, not bytes: 20,000 emoji of 4 bytes each make the 80,000 bytes
  // checked below and still pass.
  sax::set(field, "AXSelectedText", ax::Text{repeat("\U0001F600", 20000)});
  auto j = answer("mac_selection");
  EXPECT_EQ(j["text"].get<std::string>().size(), 80000u);
  EXPECT_TRUE(j["tooLong"].is_null());
  // One character over the limit gives no text at all, not a shortened one, and tooLong carries
  // the count.
  sax::set(field, "AXSelectedText", ax::Text{repeat("a", 20001)});
  EXPECT_EQ(read(), R"({"text":null,"known":true,"editable":false,"tooLong":20001})");
}

// The app in front copies `items` when Command-C reaches it.
void app_copies(std::vector<ps::PasteboardItem> items) {
  // The handler outlives this call, so it holds its own copy of the items.
  ps::on_key_posted([items](const ps::PostedKey& key) {
    // Only the key going down counts; otherwise its release would copy a second time.
    if (key.down && key.key == 8 && key.flags == platform::kCommandFlag) ps::copy_to_general(items);
  });
}

class CopySelection : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    ps::copy_to_general({{kText, "old"}});
    clock->set_auto_advance(true);
  }
  tk::Json copy() { return answer("mac_copy_selection"); }
};

TEST_F(CopySelection, TakesTheCopyAndPutsTheOldTextBack) {
  // The rich text that comes along is ignored, and putting the old text back removes it from the
  // pasteboard too.
  app_copies({{kText, "picked words"}, {"public.rtf", "{rtf}"}});
  EXPECT_EQ(copy(), "picked words");
  EXPECT_EQ(ps::general_items(), (std::vector<ps::PasteboardItem>{{kText, "old"}}));
  const auto posted = ps::posted_keys();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], (ps::PostedKey{8, platform::kCommandFlag, true}));
  EXPECT_EQ(posted[1], (ps::PostedKey{8, platform::kCommandFlag, false}));
}

TEST_F(CopySelection, Outcomes) {
  struct Case {
    std::string label;
    std::vector<ps::PasteboardItem> before;
    std::function<void()> setup;
    tk::Json answer;
    // What the pasteboard must hold once the call is over. Only text is put back, with its secret
    // mark if it had one; a picture that was there before is lost and leaves the pasteboard empty.
    std::vector<ps::PasteboardItem> after;
  } cases[] = {
      {"no grant", {{kText, "old"}}, [&] { trust(false); }, nullptr, {{kText, "old"}}},
      {"no copy", {{kText, "old"}}, [] { ps::on_key_posted({}); }, nullptr, {{kText, "old"}}},
      {"events fail", {{kText, "old"}}, [] { ps::fail_key_events(true); }, nullptr, {{kText, "old"}}},
      {"a picture",
       {{kText, "old"}},
       [] {
         app_copies({{"public.png", "PNG"}});
       },
       nullptr,
       {{kText, "old"}}},
      {"only a picture before",
       {{"public.png", "PNG"}},
       [] {
         app_copies({{kText, "words"}});
       },
       "words",
       {}},
      {"secret copy",
       {{kText, "old"}},
       [] {
         app_copies({{kText, "pw"}, {kConcealed, ""}});
       },
       nullptr,
       {{kText, "old"}}},
      {"secret old text kept secret",
       {{kText, "old"}, {kConcealed, ""}},
       [] {
         app_copies({{kText, "w"}});
       },
       "w",
       {{kText, "old"}, {kConcealed, ""}}},
      {"empty copy",
       {{kText, "old"}},
       [] {
         app_copies({{kText, ""}});
       },
       nullptr,
       {{kText, "old"}}},
      {"20,001",
       {{kText, "old"}},
       [] {
         app_copies({{kText, repeat("b", 20001)}});
       },
       nullptr,
       {{kText, "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    trust(true);
    ps::fail_key_events(false);
    ps::copy_to_general(c.before);
    c.setup();
    // Taken after the setup, so only writes by the call itself can change it. When nothing was
    // copied the count must stay put, because writing the same old text back would look like a new
    // copy to other apps.
    const auto count = platform::general_change_count();
    EXPECT_EQ(copy(), c.answer);
    EXPECT_EQ(ps::general_items(), c.after);
    if (c.label == "no grant" || c.label == "no copy" || c.label == "events fail") {
      EXPECT_EQ(platform::general_change_count(), count);
    }
  }
}

TEST_F(CopySelection, ACopyAfterFourHundredMillisecondsIsTooLate) {
  clock->set_auto_advance(false);
  auto pending = start_call("mac_copy_selection");
  // The wait for a pending restore is the first wait (over at once), then
  // the first look comes at once and one every 15 ms until 400 ms. Each
  // advance waits for its look, so none lands before the copy notes its start.
  for (int i = 0; i < 27; ++i) {
    // The 27 looks come at 0, 15 and so on up to 390 ms. The last advance brings the clock to 27 x
    // 15 = 405 ms, just past the limit.
    ASSERT_TRUE(clock->await_waits(i + 2));
    clock->advance(std::chrono::milliseconds(15));
  }
  auto a = finish("mac_copy_selection", std::move(pending));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value().json.is_null());
  // The call is already over, so the late copy stays and the old text is not written over it.
  ps::copy_to_general({{kText, "late"}});
  EXPECT_EQ(ps::general_items(), (std::vector<ps::PasteboardItem>{{kText, "late"}}));
}

TEST_F(CopySelection, AnInsertionDuringTheWaitWinsAndNothingIsPutBack) {
  ps::on_key_posted([this](const ps::PostedKey& key) {
    // Checking for key 8 keeps keys posted by the insertion itself from starting another one.
    if (key.down && key.key == 8) {
      // Our own typing lands instead of the app's copy.
      (void)insertion::insert(clock, "typed");
    }
  });
  // The insertion's restore waits for the test's clock.
  clock->set_auto_advance(false);
  // The copy neither returns the typed text nor puts "old" back over it. That is left to the
  // insertion's own restore, which runs once the clock moves on by 600 ms.
  EXPECT_TRUE(copy().is_null());
  EXPECT_EQ(ps::general_items(), (std::vector<ps::PasteboardItem>{{kText, "typed"}}));
  ASSERT_TRUE(waiting());
  clock->advance(std::chrono::milliseconds(600));
  EXPECT_TRUE(eventually([] { return !insertion::restore_pending(); }));
  EXPECT_EQ(ps::general_items(), (std::vector<ps::PasteboardItem>{{kText, "old"}}));
}

TEST_F(CopySelection, WaitsForAPendingRestoreFirst) {
  clock->set_auto_advance(false);
  ASSERT_EQ(insertion::insert(clock, "typed"), insertion::Inserted::Pasted);
  ASSERT_TRUE(insertion::restore_pending());
  // Drops the keys of the insertion, so that an empty list below proves the copy has not sent
  // Command-C yet.
  ps::clear_posted_keys();
  app_copies({{kText, "picked"}});
  auto pending = start_call("mac_copy_selection");
  ASSERT_TRUE(waiting(2));  // the restore and the copy
  EXPECT_TRUE(ps::posted_keys().empty());
  clock->advance(std::chrono::milliseconds(600));  // the restore puts "old" back
  auto a = finish("mac_copy_selection", std::move(pending));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().json, "picked");
  // Had the copy not waited for the restore, it would have taken "typed" for the old text and put
  // that back.
  EXPECT_EQ(ps::general_items(), (std::vector<ps::PasteboardItem>{{kText, "old"}}));
}

}  // namespace
