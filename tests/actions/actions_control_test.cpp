#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "actions/control.h"
#include "actions_support.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/linux/stand_in/system_events.h"

using actions::Call;
using actions_support::ActionsScene;
using actions_support::calls_of;
using actions_support::kOpen;
using actions_support::kOsascript;
using testing_support::repeat;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Compared as a whole with the argument after -e, so a change of one space here or in the command
// fails the dark mode test. The wanted mode comes in through argv instead of being pasted into the
// text, which keeps the script the same for on, off and toggle.
constexpr const char* kAppearanceScript =
    "on run argv\n"
    "    set wanted to item 1 of argv\n"
    "    tell application \"System Events\" to tell appearance preferences\n"
    "        if wanted is \"toggle\" then\n"
    "            set dark mode to not dark mode\n"
    "        else\n"
    "            set dark mode to (wanted is \"on\")\n"
    "        end if\n"
    "        return dark mode\n"
    "    end tell\n"
    "end run";

}  // namespace

using Control = ActionsScene;

TEST_F(Control, LinksOfPlacesNumbersAndPanes) {
  const std::optional<std::string> none;
  // Blanks at both ends are cut first, U+00A0, U+0085 and U+3000 included, and only then does a
  // control character refuse the input. So U+0085 after the a is dropped, but between a and b it
  // gives none. U+00A0 inside is kept and encoded as its two UTF-8 bytes.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } places[] = {
      {"  Main St 5, Springfield \n", "maps://?q=Main%20St%205%2C%20Springfield"},
      {"Caf\u00E9 Luna", "maps://?q=Caf%C3%A9%20Luna"},
      {"a\u00A0b", "maps://?q=a%C2%A0b"},
      {"\u00A0a\u0085", "maps://?q=a"},
      {"a\u0085b", none},
      {"a\tb", none},
      {"a\nb", none},
      {" \u3000 ", none},
      {"a-._~*", "maps://?q=a-._~%2A"},
  };
  for (const auto& c : places) EXPECT_EQ(control::place_link(c.in), c.out) << c.in;
  // The limit counts characters, not bytes: 300 times U+00E9 is 600 bytes and still passes.
  EXPECT_TRUE(control::place_link(repeat("\u00E9", 300)).has_value());
  EXPECT_FALSE(control::place_link(repeat("\u00E9", 301)).has_value());
  EXPECT_EQ(control::place_link(repeat("a", 300)), "maps://?q=" + repeat("a", 300));

  // Spaces, brackets and dashes fall away, a leading plus stays, and # becomes %23. From 3 to 20
  // ASCII digits are needed: "*21#" has two and is refused, "##123" has three and passes, 21 are
  // one too many. Digits of another script don't count.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } numbers[] = {
      {"+1 (415) 555-0132", "tel:+14155550132"},
      {"911", "tel:911"},
      {"55", none},
      {"*21#", none},
      {"##123", "tel:%23%23123"},
      {"call mom", none},
      {"-555", "tel:555"},
      {"+1 (555) 010-999", "tel:+1555010999"},
      {"\u0661\u0662\u0663\u0664", none},
      {"12345678901234567890", "tel:12345678901234567890"},
      {"123456789012345678901", none},
      {"+*#", none},
  };
  for (const auto& c : numbers) EXPECT_EQ(control::call_link(c.in), c.out) << c.in;

  EXPECT_EQ(control::settings_link("wifi"), "x-apple.systempreferences:com.apple.wifi-settings-extension");
  EXPECT_EQ(control::settings_link("time-machine"),
            "x-apple.systempreferences:com.apple.Time-Machine-Settings.extension");
  // Pane names are matched exactly, with no trimming or case folding, unlike places, which are
  // trimmed.
  EXPECT_EQ(control::settings_link("Wifi"), none);
  EXPECT_EQ(control::settings_link("wifi "), none);
}

TEST_F(Control, OpeningCommandsAnswerNullOrRefuseBeforeRunning) {
  struct Case {
    const char* command;
    const char* key;
    std::string value;
    std::string outcome;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"mac_open_settings", "pane", "sound", "null", "x-apple.systempreferences:com.apple.Sound-Settings.extension"},
      {"mac_open_settings", "pane", "Wifi", "error: unknown pane Wifi", {}},
      {"mac_open_settings", "pane", "wifi ", "error: unknown pane wifi ", {}},
      {"mac_open_place", "place", "Caf\u00E9 Luna", "null", "maps://?q=Caf%C3%A9%20Luna"},
      {"mac_open_place", "place", repeat("x", 301), "error: That isn't a place Maps can look for.", {}},
      {"mac_call", "number", "*21#", "error: That isn't a number to call.", {}},
      {"mac_call", "number", "##123", "null", "tel:%23%23123"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so the comparison below sees this case's run alone.
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    r.answer(kOpen, ran(""));
    EXPECT_EQ(outcome(c.command, {{c.key, c.value}}), c.outcome) << c.value;
    // A case without a link expects that open was not started; the others expect one run with the
    // link as its only argument.
    EXPECT_EQ(r.calls(), calls_of(kOpen, c.link ? std::optional(std::vector{*c.link}) : std::nullopt, 5000ms))
        << c.value;
  }
  // The loop's guards are gone, so the fixture's own recorder answers again, and one prepared
  // answer serves both commands. The error text loses its blanks and newline before it becomes the
  // message.
  rec.answer(kOpen, ran("", false, " \tno handler for maps\n"));
  EXPECT_EQ(outcome("mac_open_place", {{"place", "x"}}), "error: no handler for maps");
  EXPECT_EQ(outcome("mac_call", {{"number", "911"}}), "error: no handler for maps");
}

TEST_F(Control, DarkModeRunsTheFixedScript) {
  struct Case {
    std::string mode;
    std::optional<velk::Result<actions::Ran>> answer;
    std::string outcome;
  };
  // The answer is read from what the script prints, and only "true" in lower case counts once
  // blanks are cut: "true\n" gives true, " True " gives false. Both wordings of a missing
  // permission become the short "automation". Other error text is trimmed first and cut after
  // that: two blanks and 201 z leave 200 z and an ellipsis.
  const std::vector<Case> cases = {
      {"on", ran("true\n"), "true"},
      {"toggle", ran("false\n"), "false"},
      {"off", ran(" True "), "false"},
      {"on", ran("", false, "execution error: Not authorized to send Apple events to System Events."),
       "error: automation"},
      {"on", ran("", false, "System Events got an error: (-1743)"), "error: automation"},
      {"on", ran("", false, "  " + repeat("z", 201)), "error: " + repeat("z", 200) + "\u2026"},
      {"on", ran("", false, "   "), "error: "},
      {"on", velk::Result<actions::Ran>(velk::Err{"/usr/bin/osascript did not finish within 20s"}),
       "error: /usr/bin/osascript did not finish within 20s"},
      {"On", {}, "error: unknown mode On"},
      {" on", {}, "error: unknown mode  on"},
  };
  for (const auto& c : cases) {
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    // A case without an answer is a mode that must be refused before osascript starts. The mode is
    // not trimmed, so " on" is unknown and the message repeats it with its blank.
    if (c.answer) r.answer(kOsascript, *c.answer);
    EXPECT_EQ(outcome("mac_dark_mode", {{"mode", c.mode}}), c.outcome) << c.mode;
    // osascript hands what follows the script to its run handler, so the mode arrives there as
    // item 1 of argv.
    const std::vector<std::string> args = {"-e", kAppearanceScript, c.mode};
    EXPECT_EQ(r.calls(), calls_of(kOsascript, c.answer ? std::optional(args) : std::nullopt, 20000ms)) << c.mode;
  }
  EXPECT_EQ(std::string_view(kAppearanceScript).size(), 310u);
}

TEST_F(Control, VolumeSetsTheLevelBeforeTheMute) {
  struct Case {
    tk::Json payload;
    std::vector<std::string> args;
    std::string outcome;
  };
  // The payload may hold up to 255, and anything above 100 is lowered to 100. With both fields
  // present one osascript run gets two -e lines, volume first, and the answer speaks of the mute
  // only when it is switched on: 30 with muted true says "Muted.", 30 with muted false says
  // "Volume at 30%."
  const std::vector<Case> cases = {
      {{{"percent", 255}}, {"-e", "set volume output volume 100"}, "\"Volume at 100%.\""},
      {{{"percent", 0}}, {"-e", "set volume output volume 0"}, "\"Volume at 0%.\""},
      {{{"muted", false}}, {"-e", "set volume output muted false"}, "\"Unmuted.\""},
      {{{"percent", 30}, {"muted", false}},
       {"-e", "set volume output volume 30", "-e", "set volume output muted false"},
       "\"Volume at 30%.\""},
      {{{"percent", 30}, {"muted", true}},
       {"-e", "set volume output volume 30", "-e", "set volume output muted true"},
       "\"Muted.\""},
      {{{"percent", nullptr}, {"muted", nullptr}}, {}, "error: Say how loud."},
      {tk::Json::object(), {}, "error: Say how loud."},
  };
  for (const auto& c : cases) {
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    r.answer(kOsascript, ran(""));
    EXPECT_EQ(outcome("mac_set_volume", c.payload), c.outcome) << c.payload.dump();
    // Null fields count as absent, so the two payloads without a value must leave osascript
    // unstarted.
    EXPECT_EQ(r.calls(), calls_of(kOsascript, c.args.empty() ? std::nullopt : std::optional(c.args), 5000ms))
        << c.payload.dump();
  }
  // Refused as arguments, not lowered to 100: 256 is one past the range, while 255 above still
  // passes.
  for (const tk::Json& bad : {tk::Json(256), tk::Json(50.5), tk::Json(-1)})
    EXPECT_TRUE(outcome("mac_set_volume", {{"percent", bad}}).starts_with("error: invalid args `percent`")) << bad;
  rec.answer(kOsascript, ran("", false, "boom"));
  EXPECT_EQ(outcome("mac_set_volume", {{"muted", true}}), "error: boom");
}

TEST_F(Control, MediaKeysPostTwoEventsWhenTrusted) {
  auto g = platform::stand_in::grants();
  g.accessibility = false;
  platform::stand_in::set_grants(g);
  // Without the permission a known and an unknown action get the same error, because the grant is
  // checked before the action's name.
  for (const char* action : {"next", "bogus"})
    EXPECT_EQ(outcome("mac_media", {{"action", action}}), "error: Velk needs Accessibility to press the media keys.");
  g.accessibility = true;
  platform::stand_in::set_grants(g);
  for (const char* action : {"Next", " next", ""})
    EXPECT_EQ(outcome("mac_media", {{"action", action}}), "error: Play or pause, next, or previous.");
  // None of the five refused calls may have posted an event.
  EXPECT_TRUE(platform::stand_in::posted_system_events().empty());

  const struct {
    const char* action;
    int64_t code;
    const char* answer;
  } keys[] = {{"play_pause", 16, "\"Pressed play/pause.\""},
              {"next", 17, "\"Skipped to the next one.\""},
              {"previous", 18, "\"Went back to the previous one.\""}};
  for (const auto& k : keys) {
    // Emptied before each key, so the comparison sees this key's two events and their order,
    // nothing older.
    platform::stand_in::reset_system_events();
    EXPECT_EQ(outcome("mac_media", {{"action", k.action}}), k.answer);
    // The key's code sits above the low 16 bits of data1, and the event's own first value sits
    // below it: for next, 17 << 16 | 0xa00 is 0x110a00. The shift binds tighter than the |, so no
    // brackets are needed.
    const std::vector<platform::SystemEvent> want = {{0xa00, 8, k.code << 16 | 0xa00, -1},
                                                     {0xb00, 8, k.code << 16 | 0xb00, -1}};
    EXPECT_EQ(platform::stand_in::posted_system_events(), want) << k.action;
  }
  // The last key's events are still there, since the reset comes at the start of each round:
  // 0x120a00 >> 16 is 18.
  EXPECT_EQ(platform::stand_in::posted_system_events()[0].data1 >> 16, 18);

  // One event gets through and the second fails. The command must report that, and the first event
  // stays posted.
  platform::stand_in::reset_system_events(1);
  EXPECT_EQ(outcome("mac_media", {{"action", "next"}}), "error: The media key could not be pressed.");
  ASSERT_EQ(platform::stand_in::posted_system_events().size(), 1u);
  EXPECT_EQ(platform::stand_in::posted_system_events()[0].data1, 0x110a00);
}

// The screen picture: a runner that writes the picture where it is told.
class Capture : public ActionsScene {
 protected:
  // The base goes first because tmp is built from its home. TMPDIR then points to an empty folder,
  // where whatever the command leaves behind can be seen.
  void SetUp() override {
    ActionsScene::SetUp();
    tmp = home / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Read, changed in one field and put back whole, so the other permissions keep their values.
    auto g = platform::stand_in::grants();
    g.screen_capture = true;
    platform::stand_in::set_grants(g);
  }
  // TMPDIR belongs to the whole process, so it is unset here and can't lead a later test into this
  // home.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ActionsScene::TearDown();
  }
  // Leaves nothing of ours in the temporary folder.
  void expect_clean() {
    for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
  }

  // Shared by the test and the runner's closure, so a test can change answer or picture between
  // two calls and read runs afterwards. Without a picture no file is written.
  struct Writer {
    std::mutex mu;
    std::vector<std::vector<std::string>> runs;
    std::optional<std::string> picture;  // written to the last argument
    velk::Result<actions::Ran> answer = actions::Ran{"", "", true};
  };
  actions::ScopedRunner writing(std::shared_ptr<Writer> w) {
    return actions::ScopedRunner([w](const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) -> velk::Result<actions::Ran> {
      std::lock_guard lock(w->mu);
      EXPECT_EQ(program, "/usr/sbin/screencapture");
      EXPECT_EQ(limit, 5000ms);
      w->runs.push_back(args);
      // The temporary stream closes at the end of the statement, so the picture is complete on
      // disk before the command gets its answer. It is written whatever that answer is, which lets
      // a test pair a picture with a failure.
      if (w->picture) std::ofstream(args.back(), std::ios::binary) << *w->picture;
      return w->answer;
    });
  }
  fs::path tmp;
};

TEST_F(Capture, AnswersThePictureInBase64AndLeavesNothing) {
  auto w = std::make_shared<Writer>();
  // The 7 bytes are encoded in threes: FF D8 FF gives /9j/, E0 p i gives 4HBp, and the c left over
  // gives Yw==.
  w->picture = std::string("\xFF\xD8\xFF\xE0pic", 7);
  auto guard = writing(w);
  // The pointer at -100,10 lies on the left screen, which spans x from -1919.5 to 0.5. Halves
  // round away from zero, so its corner -1919.5,0.5 becomes -1920,1 in the -R argument.
  platform::stand_in::set_screens({{.name = "main", .x = 0, .y = 0, .width = 1512, .height = 982},
                                   {.name = "left", .x = -1919.5, .y = 0.5, .width = 1920, .height = 1080}});
  platform::stand_in::set_pointer({-100, 10});
  EXPECT_EQ(outcome("mac_capture_screen"), "\"/9j/4HBpYw==\"");
  ASSERT_EQ(w->runs.size(), 1u);
  const auto& args = w->runs[0];
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-x", "-t", "jpg", "-R-1920,1,1920,1080"}));
  // The picture goes into a folder of its own below TMPDIR; the names of both carry the process
  // id.
  const fs::path file(args[4]);
  EXPECT_EQ(file.parent_path().parent_path(), tmp);
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("velkos-" + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(file.filename().string().starts_with("velkos-look-" + std::to_string(::getpid()) + "-"));
  expect_clean();
}

TEST_F(Capture, FailuresSayWhyAndLeaveNothing) {
  auto w = std::make_shared<Writer>();
  auto guard = writing(w);
  w->answer = actions::Ran{"", "  could not create image from display \n", false};
  EXPECT_EQ(outcome("mac_capture_screen"), "error: could not create image from display");
  w->answer = actions::Ran{"", "", false};
  EXPECT_EQ(outcome("mac_capture_screen"), "error: The screen could not be read.");
  // A run that ends well but writes no picture is a failure too; its blank error text trims down
  // to an empty message.
  w->answer = actions::Ran{"", " ", true};
  EXPECT_EQ(outcome("mac_capture_screen"), "error: ");
  // Now the file is written although the run fails, so expect_clean also covers removal on that
  // path.
  w->picture = "x";
  w->answer = velk::Err{"/usr/sbin/screencapture did not finish within 5s"};
  EXPECT_EQ(outcome("mac_capture_screen"), "error: /usr/sbin/screencapture did not finish within 5s");
  expect_clean();

  // From here on the tool must not start: first there is no pointer to choose a screen by, then no
  // temporary folder to write to. The count stays at the four runs above.
  platform::stand_in::fail_pointer_event(true);
  EXPECT_EQ(outcome("mac_capture_screen"), "error: There is no display.");
  platform::stand_in::fail_pointer_event(false);

  ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  EXPECT_EQ(outcome("mac_capture_screen"), "error: The screen could not be read.");
  EXPECT_EQ(w->runs.size(), 4u);

  // TMPDIR still names the missing folder, yet the answer is about the permission, so the grant is
  // checked before the folder is needed.
  auto g = platform::stand_in::grants();
  g.screen_capture = false;
  platform::stand_in::set_grants(g);
  EXPECT_EQ(outcome("mac_capture_screen"), "error: screen-recording");
  EXPECT_EQ(w->runs.size(), 4u);
  expect_clean();
}
