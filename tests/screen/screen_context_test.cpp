#include <gtest/gtest.h>

#include "platform/linux/stand_in/run.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/run.h"
#include "screen/context.h"
#include "screen_support.h"
#include "support.h"
#include "util/utf16.h"

using testing_support::repeat;
namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

class Context : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    holder = sax::add_app(kAppPid);
  }
  // Makes the element the app's focused one.
  NodeId focus(NodeId node) {
    sax::set(holder, "AXFocusedUIElement", sax::Ref{node});
    return node;
  }
  // Leaves the pointer part out, so the result depends on the focused element alone.
  tk::Json focused_role() { return answer("mac_context", {{"pointer", false}})["focusedRole"]; }
  static tk::Json opt(const std::optional<std::string>& s) { return s ? tk::Json(*s) : tk::Json(nullptr); }

  NodeId holder = 0;
};

// One attribute value and what the reader should make of it, where no expected string means JSON
// null. Both attribute tests below share it.
struct TextCase {
  const char* name;
  sax::Value value;
  std::optional<std::string> expected;
};

// The focused element's role is the text attribute reader's answer as it is,
// and the pointer's address the web address reader's.
TEST_F(Context, TextAttributeTakesOnlyNonBlankPlainStringsTrimmed) {
  // Trimming covers Unicode spaces and line separators at both ends but leaves a break inside the
  // text alone. Each invalid byte becomes its own U+FFFD, so FF FE gives two, and an unpaired
  // surrogate gives one. Values of another type are not converted: a number or URL gives null.
  const std::vector<TextCase> cases = {
      {"word", ax::Text{"Inbox"}, "Inbox"},
      {"spaces and breaks around", ax::Text{"  \n Inbox \t\n"}, "Inbox"},
      {"break inside kept", ax::Text{" two\nlines "}, "two\nlines"},
      {"blank", ax::Text{" \n\t "}, std::nullopt},
      {"unicode blank", ax::Text{"\u00A0\u3000\u2028\u200A"}, std::nullopt},
      {"unicode spaces around", ax::Text{"\u3000word\u00A0"}, "word"},
      {"empty", ax::Text{""}, std::nullopt},
      {"attributed", ax::AttributedText{"Inbox"}, std::nullopt},
      {"number", ax::Number{0.5}, std::nullopt},
      {"boolean", ax::Boolean{true}, std::nullopt},
      {"url", ax::Url{"https://example.com"}, std::nullopt},
      {"element", sax::Ref{1}, std::nullopt},
      {"missing", sax::Missing{}, std::nullopt},
      {"emoji", ax::Text{" \U0001F600 "}, "\U0001F600"},
      {"invalid utf-8", ax::Text{"a\xff\xfe b"}, "a\uFFFD\uFFFD b"},
      {"unpaired surrogate", sax::Text16{u"x\xD800y"}, "x\uFFFDy"},
  };
  const NodeId node = focus(sax::add_element(kAppPid));
  for (const auto& c : cases) {
    // The same focused node is reused, and each case overwrites its role.
    sax::set(node, "AXRole", c.value);
    EXPECT_EQ(focused_role(), opt(c.expected)) << c.name;
  }
  sax::unset(node, "AXRole");
  EXPECT_EQ(focused_role(), nullptr);
  sax::set(node, "AXRole", ax::Text{"AXButton"});
  // The role now holds a usable string, so the null can come only from the failed read.
  sax::fail_read(node, "AXRole", ax::Error::CannotComplete);
  EXPECT_EQ(focused_role(), nullptr);
}

TEST_F(Context, UrlAttributeTakesOnlyWebAddressesAsStored) {
  // The scheme check is case-sensitive, and the address is neither trimmed nor escaped: the
  // closing space and the one in "a b" both stay.
  const std::vector<TextCase> cases = {
      {"https", ax::Url{"https://example.com/a b"}, "https://example.com/a b"},
      {"http", ax::Url{"http://example.com"}, "http://example.com"},
      {"not trimmed", ax::Url{"https://x.org/ "}, "https://x.org/ "},
      {"file", ax::Url{"file:///Users/me"}, std::nullopt},
      {"capital scheme", ax::Url{"HTTPS://example.com"}, std::nullopt},
      {"relative", ax::Url{"/path"}, std::nullopt},
      {"plain string", ax::Text{"https://example.com"}, std::nullopt},
      {"missing", sax::Missing{}, std::nullopt},
  };
  const NodeId node = sax::add_element(kAppPid, "AXLink");
  sax::set(node, "AXTitle", ax::Text{"Docs"});
  // The pointer at (10, 10) lies inside this 100 by 100 square, so the link is the element found
  // beneath it.
  sax::place(node, {0, 0, 100, 100});
  platform::stand_in::set_pointer({10, 10});
  for (const auto& c : cases) {
    sax::set(node, "AXURL", c.value);
    const auto j = answer("mac_context", {{"pointer", true}});
    // The label has to stay the same in every case, which shows that a refused address blanks
    // pointerUrl alone.
    EXPECT_EQ(j["pointer"], "AXLink \"Docs\"") << c.name;
    EXPECT_EQ(j["pointerUrl"], opt(c.expected)) << c.name;
  }
}

TEST(ContextClip, CollapsesWhiteSpaceAndCutsAtScalars) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // White space is collapsed and trimmed before counting, and the ellipsis comes on top of the
  // limit: 301 letters give 300 and the mark, while 300 stay as they are. "ab cd" cut at 3 keeps
  // its space. Invalid bytes pass through unchanged here, unlike in the attribute reader.
  const std::vector<Case> cases = {
      {" \n a \t b\n", 10, "a b"},
      {repeat("x", 301), 300, repeat("x", 300) + "\u2026"},
      {repeat("x", 300), 300, repeat("x", 300)},
      {" \n\t ", 300, ""},
      {"", 5, ""},
      {"ab cd", 3, "ab \u2026"},
      {"a\u00A0\u2028\u3000b", 10, "a b"},
      {repeat("\U0001F600", 301), 300, repeat("\U0001F600", 300) + "\u2026"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},  // scalars, not clusters
      {"a\xff"
       "b",
       10,
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(context::clip(c.text, c.max), c.expected) << c.text;
  // Collapsing first gives "a b", which is three scalars and so gets cut to one.
  EXPECT_EQ(ui::clip("a  b", 1), "a\u2026");
}

TEST_F(Context, SecureBySubroleElseRole) {
  struct Case {
    const char* name;
    std::optional<std::string> role, subrole;
    bool unreadable;
    bool secure;
  };
  // The names must match exactly, so a longer name or a lower-case one does not count as secure.
  const std::vector<Case> cases = {
      {"subrole", "AXTextField", "AXSecureTextField", false, true},
      {"role without subrole", "AXSecureTextField", std::nullopt, false, true},
      {"plain field", "AXTextField", std::nullopt, false, false},
      {"near miss", "AXSecureTextFieldX", "axsecuretextfield", false, false},
      {"unreadable", "AXSecureTextField", "AXSecureTextField", true, false},
  };
  for (const auto& c : cases) {
    const NodeId node = focus(sax::add_element(kAppPid));
    if (c.role) sax::set(node, "AXRole", ax::Text{*c.role});
    if (c.subrole) sax::set(node, "AXSubrole", ax::Text{*c.subrole});
    // Every field holds a selection, so a null one shows that it was withheld or could not be
    // read.
    sax::set(node, "AXSelectedText", ax::Text{"hunter2"});
    // Comes after the attributes are set, so the element has secure names that can no longer be
    // read. It is then reported as not secure, yet its selection is null as well.
    if (c.unreadable) sax::vanish(node);
    const auto j = answer("mac_context", {{"pointer", false}});
    EXPECT_EQ(j["secureField"], c.secure) << c.name;
    EXPECT_EQ(j["selection"], c.secure || c.unreadable ? tk::Json(nullptr) : tk::Json("hunter2")) << c.name;
  }
}

TEST_F(Context, FrontAppNamesTheBundleFileAndNeverTheProgramItself) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> file_name;
  };
  // The file name is the last path component without its .app ending. A closing slash is ignored,
  // a doubled ending goes completely, and a bare ".app" leaves an empty name, which is not the
  // same as null. The display name "Notizen" is independent of it.
  const std::vector<Case> cases = {
      {"/Applications/Notes.app", "Notes"},
      {"/Applications/Notes.app/", "Notes"},
      {"/Applications/Tool", "Tool"},
      {"/Applications/Twice.app.app", "Twice"},
      {"/Applications/.app", ""},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::stand_in::set_workspace({{.pid = kAppPid, .bundle_id = "id", .bundle_path = c.path, .name = "Notizen"}});
    const auto app = answer("mac_front_app");
    EXPECT_EQ(app["fileName"], opt(c.file_name)) << c.path.value_or("(none)");
    EXPECT_EQ(app["name"], "Notizen");
    EXPECT_EQ(app["bundleId"], "id");
  }
  platform::stand_in::set_workspace({{.pid = kAppPid}});
  EXPECT_EQ(answer("mac_front_app").dump(), R"({"name":null,"fileName":null,"bundleId":null})");

  // With the program itself in front, mac_front_app gives nulls, while front_bundle_id still
  // returns its id. Callers of the two must not expect them to agree.
  platform::stand_in::set_workspace({{.pid = kOwnPid, .bundle_id = "com.velkos.app", .name = "Velk"}});
  platform::stand_in::set_front(kOwnPid);
  EXPECT_EQ(answer("mac_front_app").dump(), R"({"name":null,"fileName":null,"bundleId":null})");
  EXPECT_EQ(context::front_bundle_id(), "com.velkos.app");
  platform::stand_in::set_front(std::nullopt);
  EXPECT_EQ(context::front_bundle_id(), std::nullopt);
  EXPECT_EQ(answer("mac_front_app").dump(), R"({"name":null,"fileName":null,"bundleId":null})");
}

TEST_F(Context, DisplayUnderThePointerHasItsLeftAndTopEdgesInside) {
  platform::Screen main{"Main", 0, 0, 1512, 982};
  platform::Screen right{"Right", 1512, -100, 1920, 1080};
  struct Case {
    std::vector<platform::Screen> screens;
    platform::Point at;
    platform::DisplayBounds expected;
  };
  // Right begins at x = 1512, where Main ends, so that column belongs to Right and 1511.5 is still
  // in Main. With Main alone the same x lies outside. A point on no display falls back to Main's
  // bounds.
  const std::vector<Case> cases = {
      {{main, right}, {1512, 0}, {1512, -100, 1920, 1080}},
      {{main, right}, {1511.5, 981.9}, {0, 0, 1512, 982}},
      {{main}, {1512, 10}, {0, 0, 1512, 982}},
      {{main}, {-5, -5}, {0, 0, 1512, 982}},
      {{main, right}, {5000, 5000}, {0, 0, 1512, 982}},
  };
  for (const auto& c : cases) {
    platform::stand_in::set_screens(c.screens);
    platform::stand_in::set_pointer(c.at);
    EXPECT_EQ(context::display_under_pointer(), c.expected) << c.at.x << "," << c.at.y;
  }
  platform::stand_in::fail_display_list(true);
  EXPECT_EQ(context::display_under_pointer(), std::nullopt);
  // Switched off again so that the next check fails because of the pointer alone.
  platform::stand_in::fail_display_list(false);
  platform::stand_in::fail_pointer_event(true);
  EXPECT_EQ(context::display_under_pointer(), std::nullopt);
}

TEST_F(Context, FnKeyUsageIsTheFirstReadingElseThisMacsOwnAndEveryFailureGivesNull) {
  const std::string defaults = "/usr/bin/defaults";
  // Answers are handed out in order, one per run of the tool, and runs says how many are expected.
  // A usable first reading must prevent the second run.
  struct Case {
    const char* name;
    std::vector<velk::Result<actions::Ran>> answers;
    tk::Json expected;
    size_t runs;
  };
  // Builds a finished run with the given output. With ok false the tool ran but reported failure,
  // which differs from the Err cases, where it gave no result.
  const auto out = [](std::string text, bool ok = true) {
    return velk::Result<actions::Ran>(actions::Ran{text, "", ok});
  };
  // A reading counts if it is one whole signed 64-bit number with white space around it at most. A
  // plus sign is allowed; a sign alone, "1.5" or "1 2" is not. 9223372036854775808 is one above
  // the largest value, so it is refused instead of wrapped, and the second reading is tried.
  const std::vector<Case> cases = {
      {"global", {out("3\n")}, 3, 1},
      {"this Mac only", {out("", false), out(" 0\n")}, 0, 2},
      {"nowhere", {out("", false), out("", false)}, nullptr, 2},
      {"not a number first", {out("abc\n"), out("+2")}, 2, 2},
      {"sign alone", {out("-"), out("x")}, nullptr, 2},
      {"negative", {out("-1")}, -1, 1},
      {"largest", {out("9223372036854775807")}, INT64_MAX, 1},
      {"smallest", {out("-9223372036854775808")}, INT64_MIN, 1},
      {"out of range", {out("9223372036854775808"), out("")}, nullptr, 2},
      {"inner space", {out("1 2"), out("1.5")}, nullptr, 2},
      {"cannot start", {velk::Err{"could not start /usr/bin/defaults: no"}, velk::Err{"late"}}, nullptr, 2},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the call counts separate. It is declared before the
    // guard, so it outlives the guard that refers to it.
    actions::Recorder recorder;
    for (const auto& a : c.answers) recorder.answer(defaults, a);
    actions::ScopedRunner guard(recorder);
    EXPECT_EQ(answer("fn_key_usage"), c.expected) << c.name;
    const auto calls = recorder.calls_to(defaults);
    // Must stop the test on a mismatch, because the lines below index into calls.
    ASSERT_EQ(calls.size(), c.runs) << c.name;
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"read", "com.apple.HIToolbox", "AppleFnUsageType"}));
    EXPECT_LT(calls[0].limit, std::chrono::milliseconds(1500));
    if (c.runs == 2) {
      // The second run asks for the same key, with -currentHost placed before the verb.
      EXPECT_EQ(calls[1].args,
                (std::vector<std::string>{"-currentHost", "read", "com.apple.HIToolbox", "AppleFnUsageType"}));
    }
  }
}

}  // namespace
