// The command path end to end: access check, dispatcher, decoding, answer.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "files/records.h"
#include "manifest/access.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/permissions.h"
#include "program/wire.h"
#include "screen/records.h"
#include "shell/states.h"
#include "support.h"

using testing_support::call;
using testing_support::call_bytes;
using testing_support::make_shell_app;
using tk::Json;

namespace {

// A command declared but not built, as a test-only row: it stays out of the
// program's table and access rules, so building a real command never
// changes what these tests see.
constexpr const char* kSample = "test_unbuilt_sample";

// The program's rows and the sample.
const tk::cmd::Table& table_with_sample() {
  // The lambda runs once, on the first call, and each later call gets the same table. It is
  // allocated with new and never deleted, so references to it stay valid until the process ends,
  // whatever order statics are destroyed in.
  static const auto* table = [] {
    // The auto makes a copy of the program's rows, so adding the sample below changes this copy
    // and leaves program::command_table() as it was.
    auto rows = program::command_table().rows();
    // The single uint32_t argument gives the decoding cases a range to probe: -1, 2.5 and
    // 4294967296 are refused while decoding, whereas 0 decodes and reaches the "not available"
    // answer.
    rows.push_back(tk::cmd::unbuilt(kSample, tk::cmd::actions_off_main, tk::cmd::param<uint32_t>("minutes")));
    return new tk::cmd::Table(std::move(rows));
  }();
  return *table;
}

// An app as make_shell_app makes it, whose table and access rules also hold
// the sample.
testing_support::HeadlessApp make_app_with_sample() {
  // The rules are made from the names of the extended table, so the access check lets the sample
  // through. With the program's own rules a call to it would end at the "not allowed by ACL" error
  // and never reach decoding. They are made once and shared by the apps of all tests.
  static const auto rules = manifest::access_rules(table_with_sample().names());
  auto backend = std::make_unique<tk::HeadlessBackend>();
  // The raw pointer is taken before the next statement moves the backend into the app; after that
  // move the unique_ptr is null. The app owns the backend, so the pointer is good only as long as
  // the app lives.
  testing_support::HeadlessApp h{backend.get(), nullptr};
  h.app = std::make_unique<tk::App>(tk::AppContext{"app.velk.test", "Velk", "0.0.0", {}, rules}, std::move(backend));
  // A failed window is reported with EXPECT because ASSERT returns without a value and cannot be
  // used in a function that returns one. The label "main" is the one
  // ManyCallsAtOnceEachGetTheirAnswer puts in its invocations.
  for (const char* label : {"main", "notch", "pet", "entry"})
    EXPECT_TRUE(h.app->create_window(testing_support::window(label)).ok()) << label;
  program::wire(*h.app);
  // Set after program::wire, so the app is left with the dispatcher that also finds the sample's
  // row.
  h.app->set_dispatcher(table_with_sample().dispatcher());
  return h;
}

// GoogleTest builds a new fixture object for each test, so windows and app state are not carried
// from one test to the next. The table and the rules behind the app are shared, and so is what a
// test sets through platform::stand_in, which lies outside h_.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { h_ = make_app_with_sample(); }

  std::string error_of(const std::string& name, const Json& payload) {
    auto r = call(*h_.app, name, payload);
    return r.ok() ? "ok: " + tk::to_text(r.value().json) : r.error();
  }

  testing_support::HeadlessApp h_;
};

// The whole error text expected from a command that is declared but not built, once its arguments
// have passed decoding. For the sample it is "test_unbuilt_sample is not available in this build".
std::string unavailable(const std::string& name) { return name + " is not available in this build"; }

// The answer of a case whose arguments pass decoding, checked without
// running the body: the command may be built or not.
const std::string kDecodes = "decodes";

}  // namespace

// Pins the table as a whole: the number of rows, that no name occurs twice, that each row can be
// looked up, and which rows run on the main thread. Adding a command means raising the count here
// and, if it runs on the main thread, adding its name to expected_sync.
TEST(CommandTable, HoldsTheCommandsOnceWithTheirKinds) {
  const auto& table = program::command_table();
  ASSERT_EQ(table.rows().size(), 144u);
  std::set<std::string> names, sync;
  for (const auto& row : table.rows()) {
    // The second member of insert's result is false when the name is already in the set, so a
    // duplicate row fails here under its own name.
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    if (row.work == tk::cmd::Work::MainThread) sync.insert(std::string(row.name));
    // Addresses are compared, not contents: the lookup must return this very row of the table.
    // That works only because the loop binds row by reference; a copy would have another address.
    EXPECT_EQ(table.find(row.name), &row);
    EXPECT_TRUE(row.prepare) << row.name;
  }
  // Compared as a whole set, so both a command that moves to the main thread unnoticed and one
  // that leaves it fail the test. The order of the names here does not matter.
  const std::set<std::string> expected_sync{"accessibility_trusted",
                                            "copy_text",
                                            "crash_panic_take",
                                            "entry_hide",
                                            "entry_show",
                                            "insert_text",
                                            "links_take",
                                            "list_audio_processes",
                                            "mac_calendar_access",
                                            "mac_clipboard",
                                            "mac_idle_seconds",
                                            "mac_kit",
                                            "mac_languages",
                                            "mac_media",
                                            "mac_microphone_access",
                                            "mac_show_in_captures",
                                            "mac_things_installed",
                                            "mac_todos_access",
                                            "mac_watch_clipboard",
                                            "notch_geometry",
                                            "notch_present",
                                            "notch_set_interactive",
                                            "open_main_window",
                                            "pet_set_visible",
                                            "press_return",
                                            "request_accessibility",
                                            "request_screen_recording",
                                            "screen_recording_allowed",
                                            "services_take",
                                            "sign_in_take",
                                            "tray_set_focus",
                                            "tray_set_labels",
                                            "tray_set_paused",
                                            "tray_set_quiet",
                                            "tray_set_status",
                                            "tray_set_update",
                                            "voice_now_playing"};
  EXPECT_EQ(sync, expected_sync);
  // The special work of a few commands.
  EXPECT_EQ(table.find("mac_automation")->work, tk::cmd::Work::Pool);
  EXPECT_EQ(table.find("update_install")->work, tk::cmd::Work::Pool);
  EXPECT_EQ(table.find("update_check")->work, tk::cmd::Work::Pool);
}

// Checks both directions: a row without a grant could not be called from a page, and a grant
// without a row would let a call pass the access check only to find no command.
TEST(CommandTable, EveryCommandAndOnlyTheCommandsAreGranted) {
  const auto rules = program::access_rules();
  for (const auto& row : program::command_table().rows()) EXPECT_TRUE(rules->allowed.contains(row.name)) << row.name;
  for (const auto& [name, grants] : rules->allowed) {
    // The rules also grant names that begin with "plugin:", which are not rows of the command
    // table, so they are left out of the reverse check.
    if (name.starts_with("plugin:")) continue;
    EXPECT_NE(program::command_table().find(name), nullptr) << name;
  }
}

// Guards the separation the other tests rely on: the sample is in neither the program's table nor
// its rules, and an app from make_shell_app refuses it at the access check. The payload is one
// that would decode, so the error can only come from that check.
TEST(CommandTable, TheTestSampleIsNoCommandOfTheProgram) {
  EXPECT_EQ(program::command_table().find(kSample), nullptr);
  EXPECT_FALSE(program::access_rules()->allowed.contains(std::string(kSample)));
  auto h = make_shell_app();
  auto r = call(*h.app, kSample, Json{{"minutes", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string("Command ") + kSample + " not allowed by ACL");
}

// Calls the table directly, past the access check. Names that differ from a real one by case, a
// space at either end or a hyphen must not match, nor may the empty name or a plugin's.
TEST(CommandTable, DispatcherKnowsExactNamesOnly) {
  auto h = make_shell_app();
  for (const char* name : {"Copy_text", "copy_text ", " copy_text", "copy-text", "", "plugin:fs|exists"}) {
    tk::Invoke invoke;
    invoke.name = name;
    // A reply that fails the test when called: for an unknown name, dispatch has to return false
    // without answering.
    tk::Reply reply = [](tk::Answer) { ADD_FAILURE() << "answered"; };
    EXPECT_FALSE(program::command_table().dispatch(*h.app, invoke, reply)) << name;
    // An empty function here would mean dispatch had moved the reply away although it did not take
    // the call, leaving the caller nothing to answer with.
    EXPECT_TRUE(static_cast<bool>(reply)) << "the reply is left for the toolkit";
  }
}

// The error texts are compared word for word. A number of the right kind but out of range is an
// "invalid value", as 256 is for u8 or -1 for u32; a value of another kind is an "invalid type",
// as 2.5 is for u32 or "0" for f64. Unknown keys are ignored, and an optional argument may be
// absent or null.
TEST_F(CommandsTest, ArgumentsAreDecodedExactlyAsTyped) {
  // One payload and what must come of it. The payload is kept as text, not as Json, so that
  // repeated keys and the exact spelling of numbers reach the parser.
  struct Case {
    const char* name;
    const char* payload;
    std::string answer;  // "ok: {json}" or the error text
  } cases[] = {
      {"copy_text", "{}", "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
      {"tray_set_quiet", R"({"on": 1})",
       "invalid args `on` for command `tray_set_quiet`: invalid type: integer `1`, expected a boolean"},
      {"tray_set_quiet", R"({"on": "true"})",
       "invalid args `on` for command `tray_set_quiet`: invalid type: string \"true\", expected a boolean"},
      {"tray_set_quiet", R"({"on": true, "extra": 5})", "ok: null"},
      {kSample, R"({"minutes": -1})",
       "invalid args `minutes` for command `test_unbuilt_sample`: invalid value: integer `-1`, expected u32"},
      {kSample, R"({"minutes": 2.5})",
       "invalid args `minutes` for command `test_unbuilt_sample`: invalid type: floating point `2.5`, expected u32"},
      {kSample, R"({"minutes": 4294967296})",
       "invalid args `minutes` for command `test_unbuilt_sample`: invalid value: integer `4294967296`, expected u32"},
      {kSample, R"({"minutes": 0})", unavailable(kSample)},
      {"mac_calendar_events", R"({"from": 0, "to": 1})", kDecodes},
      {"mac_calendar_events", R"({"from": "0", "to": 1})",
       "invalid args `from` for command `mac_calendar_events`: invalid type: string \"0\", expected f64"},
      {"entry_show", "{}", "ok: null"},
      {"entry_show", R"({"mode": null})", "ok: null"},
      {"entry_show", R"({"mode": 3})",
       "invalid args `mode` for command `entry_show`: invalid type: integer `3`, expected a string"},
      {"mac_add_event", R"({"title": "x", "start": "a", "end": "b", "allDay": false})",
       "invalid args `start` for command `mac_add_event`: invalid type: string \"a\", expected f64"},
      {"mac_open_app", R"({"name": "Safari", "bundle_id": "com.apple.Safari"})", kDecodes},
      {"start_system_tap", "{}",
       "invalid args `sampleRate` for command `start_system_tap`: command start_system_tap missing required key "
       "sampleRate"},
      {"mac_set_volume", R"({"percent": 256})",
       "invalid args `percent` for command `mac_set_volume`: invalid value: integer `256`, expected u8"},
      {"mac_set_volume", R"({"percent": null, "muted": true})", kDecodes},
      {"mac_things_add", R"({"title": "x", "year": -5, "month": -1})",
       "invalid args `month` for command `mac_things_add`: invalid value: integer `-1`, expected u32"},
      {"mac_mail_message", R"({"id": "5"})",
       "invalid args `id` for command `mac_mail_message`: invalid type: string \"5\", expected i64"},
      {"mac_mail_message", R"({"id": -9223372036854775808})", kDecodes},
      {"crash_reports", R"({"sinceMs": 18446744073709551615})", "ok: []"},
      {"tray_set_labels", R"({"labels": {"talk": 1}})",
       "invalid args `labels` for command `tray_set_labels`: invalid type: integer `1`, expected a string"},
      {"tray_set_labels", R"({"labels": ["talk"]})",
       "invalid args `labels` for command `tray_set_labels`: invalid type: sequence, expected a map"},
      {"tray_set_labels", R"({"labels": {"talk": "Parler"}})", "ok: null"},
      {"notch_set_interactive", R"({"rect": {"x": 1, "y": 2, "width": 3.5, "height": 4}})", "ok: null"},
      {"notch_set_interactive", R"({"rect": [1, 2, 3, 4]})", "ok: null"},
      {"notch_set_interactive", R"({"rect": {"x": 1, "y": 2, "width": 3}})",
       "invalid args `rect` for command `notch_set_interactive`: missing field `height`"},
      {"notch_set_interactive", R"({"rect": "all"})",
       "invalid args `rect` for command `notch_set_interactive`: invalid type: string \"all\", expected struct Rect"},
      {"mac_move_window", R"({"frame": [1, 2]})",
       "invalid args `frame` for command `mac_move_window`: invalid length 2, expected struct Rect with 4 elements"},
      {"mac_ui_act", R"({"generation": 1, "step": {"do": "type", "control": 3, "text": "hi"}})", kDecodes},
      {"mac_ui_act", R"({"generation": 1, "step": {"do": "jump"}})",
       "invalid args `step` for command `mac_ui_act`: unknown variant `jump`, expected one of `press`, `type`, `pick`, "
       "`key`, `scroll`, `focus`"},
      {"mac_ui_act", R"({"generation": 1, "step": {"do": "press"}})",
       "invalid args `step` for command `mac_ui_act`: missing field `control`"},
      {"mac_ui_act", R"({"generation": 1, "step": {"control": 1}})",
       "invalid args `step` for command `mac_ui_act`: missing field `do`"},
      {"files_tidy_move", R"({"folder": "/x", "moves": [["a.png", "Pictures"], {"name": "b", "into": "c"}]})",
       kDecodes},
      {"files_tidy_move", R"({"folder": "/x", "moves": [["a.png"]]})",
       "invalid args `moves` for command `files_tidy_move`: invalid length 1, expected struct Move with 2 elements"},
      {"finder_rename", R"({"renames": [{"path": "/a", "name": "b", "path": "/c"}]})",
       "invalid args `renames` for command `finder_rename`: duplicate field `path`"},
      {"finder_rename", R"({"renames": [{"path": "/a", "name": "b"}, {"path": "/a", "name": "b", "name": "c"}]})",
       "invalid args `renames` for command `finder_rename`: duplicate field `name`"},
      {"notch_set_interactive", R"({"rect": {"x": 1, "y": 2, "width": 3, "height": 4, "y": 5}})",
       "invalid args `rect` for command `notch_set_interactive`: duplicate field `y`"},
      // A repeated key elsewhere in the payload is no concern of the record.
      {"notch_set_interactive", R"({"rect": {"x": 1, "y": 2, "width": 3, "height": 4}, "z": 1, "z": 2})", "ok: null"},
      // A key that looks like a mark is just a key.
      {"mac_move_window", R"({"frame": {"\u0000duplicate": 1, "x": 1, "y": 2, "width": 3, "height": 4}})", kDecodes},
      {"notch_set_interactive", R"({"rect": {"\u0000duplicate": "x", "x": 1, "y": 2, "width": 3, "height": 4}})",
       "ok: null"},
      {"mac_press_menu", R"({"bundle": "x", "path": ["File", 2]})",
       "invalid args `path` for command `mac_press_menu`: invalid type: integer `2`, expected a string"},
      {"links_take", "[1, 2]", "ok: []"},
      {"copy_text", "[\"text\"]",
       "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
  };
  for (const auto& c : cases) {
    // These cases stop after the argument check, so nothing is moved, opened or typed by the test.
    // They prove only that the payload decodes, not what the command then answers.
    if (c.answer == kDecodes) {
      auto parsed = tk::parse_payload(c.payload);
      ASSERT_TRUE(parsed.ok()) << c.payload;
      tk::Invoke invoke;
      invoke.name = c.name;
      invoke.payload = std::move(parsed.value().value);
      // Repeated keys come out of the parse beside the value and have to be handed on as well, so
      // that check_args is given the same input as a call that runs in full.
      invoke.repeated = std::move(parsed.value().repeated);
      // Looked up in the program's table, not the one with the sample, so a kDecodes case has to
      // name a real command; kSample would fail at the next line.
      const auto* row = program::command_table().find(c.name);
      ASSERT_NE(row, nullptr) << c.name;
      auto checked = tk::cmd::check_args(*row, invoke);
      EXPECT_TRUE(checked.ok()) << c.name << " " << c.payload << ": " << checked.error();
      continue;
    }
    // The other cases take the whole path from the payload's text to the answer. Success and
    // failure are folded into one string, so a JSON null becomes "ok: null" while an error stands
    // as it is.
    auto r = testing_support::call_text(*h_.app, c.name, c.payload);
    EXPECT_EQ(r.ok() ? "ok: " + tk::to_text(r.value().json) : r.error(), c.answer) << c.name << " " << c.payload;
  }
}

// A bytes payload has no keys. A command without arguments never looks at it and answers as usual,
// but a command that declares one is refused.
TEST_F(CommandsTest, RawBytesPassOnlyWhereNothingIsDecoded) {
  auto take = call_bytes(*h_.app, "links_take", "\x01\x02");
  ASSERT_TRUE(take.ok());
  EXPECT_EQ(take.value().json, Json::array());
  auto copy = call_bytes(*h_.app, "copy_text", "hello");
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error(),
            "invalid args `text` for command `copy_text`: command copy_text expected a value for key text but the IPC "
            "call used a bytes payload");
  // The mode argument is optional, and "{}" is accepted for it, yet bytes are not treated as a
  // missing key: the call still fails while decoding mode.
  auto optional = call_bytes(*h_.app, "entry_show", "x");
  ASSERT_FALSE(optional.ok());
  EXPECT_TRUE(optional.error().starts_with("invalid args `mode` for command `entry_show`: ")) << optional.error();
}

TEST_F(CommandsTest, DyingWorkIsAnsweredAndTheNextCallRuns) {
  auto grants = platform::stand_in::grants();
  grants.displays_die = "lost \"display\"";
  grants.automation_dies = "no events";
  platform::stand_in::set_grants(grants);

  auto count = call(*h_.app, "mac_display_count");
  ASSERT_FALSE(count.ok());
  // Only the beginning and the end of the text are compared, because what stands between "task "
  // and " panicked" is not fixed by this test.
  EXPECT_TRUE(count.error().starts_with("the action did not finish: task ")) << count.error();
  // The message is quoted and its own quotes are escaped, so lost "display" appears in the answer
  // as "lost \"display\"".
  EXPECT_TRUE(count.error().ends_with(" panicked with message \"lost \\\"display\\\"\"")) << count.error();

  // Work on the pool without wrapper answers the description alone.
  auto automation = call(*h_.app, "mac_automation");
  ASSERT_FALSE(automation.ok());
  EXPECT_TRUE(automation.error().starts_with("task ")) << automation.error();
  EXPECT_TRUE(automation.error().ends_with(" panicked with message \"no events\"")) << automation.error();

  grants.displays_die.reset();
  grants.displays = 2;
  platform::stand_in::set_grants(grants);
  // The same command on the same app now answers the 2 just set, which shows that the death of the
  // earlier task did not stop later work from running.
  auto again = call(*h_.app, "mac_display_count");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().json, 2);
}

// Issues 200 calls without waiting between them: odd ones ask for the display count, even ones
// call the sample with minutes set to i. The two kinds have different outcomes, so an answer
// delivered to the wrong kind of call shows up when they are read back.
TEST_F(CommandsTest, ManyCallsAtOnceEachGetTheirAnswer) {
  std::vector<std::future<tk::Answer>> answers;
  for (int i = 0; i < 200; ++i) {
    // The reply can run after this turn of the loop has ended, so the promise is held by a
    // shared_ptr that the callback keeps alive. A std::promise itself cannot be copied.
    auto promise = std::make_shared<std::promise<tk::Answer>>();
    answers.push_back(promise->get_future());
    tk::Invoke invoke;
    invoke.name = i % 2 ? "mac_display_count" : kSample;
    invoke.payload = i % 2 ? Json::object() : Json{{"minutes", i}};
    invoke.label = "main";
    invoke.page_url = testing_support::kMainPage;
    h_.app->invoke(std::move(invoke), [promise](tk::Answer a) { promise->set_value(std::move(a)); });
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    // An answer that never comes fails the test after 20 seconds; calling get() straight away
    // would block for ever.
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto a = answers[i].get();
    if (i % 2) {
      EXPECT_TRUE(a.ok());
    } else {
      EXPECT_EQ(a.error(), unavailable(kSample));
    }
  }
}

// Follows records past decoding into the bodies of commands. The table is the test's own and is
// dispatched directly, so these names need no grant and the app's own dispatcher is not involved.
TEST(CommandTable, RecordParametersArriveAsTheirStructs) {
  using namespace tk::cmd;
  std::optional<shell::Rect> rect;
  std::vector<tidy::Move> moves;
  std::optional<ui::Step> step;
  // The bodies write to the three variables above through references, so those have to be declared
  // first and outlive the table. Each successful call overwrites what the one before it left.
  const Table table({
      row(
          "test_rect", main_thread, [&](std::optional<shell::Rect> r) { rect = r; },
          param<std::optional<shell::Rect>>("rect")),
      row(
          "test_moves", main_thread, [&](std::vector<tidy::Move> m) { moves = std::move(m); },
          param<std::vector<tidy::Move>>("moves")),
      row(
          "test_step", main_thread, [&](ui::Step s) { step = std::move(s); }, param<ui::Step>("step")),
  });
  auto h = testing_support::make_app();
  // Parses a payload, dispatches it and returns the answer as text. The reply writes to a local by
  // reference and the text is returned right after dispatch, so this suits only rows that answer
  // before dispatch returns, as the main_thread rows here do.
  auto run = [&](const char* name, std::string_view payload) {
    auto parsed = tk::parse_payload(payload);
    EXPECT_TRUE(parsed.ok()) << payload;
    tk::Invoke invoke;
    invoke.name = name;
    invoke.payload = std::move(parsed.value().value);
    invoke.repeated = std::move(parsed.value().repeated);
    std::string answer;
    tk::Reply reply = [&](tk::Answer a) { answer = a.ok() ? "ok: " + tk::to_text(a.value().json) : a.error(); };
    EXPECT_TRUE(table.dispatch(*h.app, invoke, reply));
    return answer;
  };

  // An array fills the fields by position: x 1, y 2, width 3.5, height 4.
  EXPECT_EQ(run("test_rect", R"({"rect": [1, 2, 3.5, 4]})"), "ok: null");
  EXPECT_EQ(rect, (shell::Rect{1, 2, 3.5, 4}));
  // An explicit null still runs the body and hands it an empty optional, which replaces the
  // rectangle of the call before.
  EXPECT_EQ(run("test_rect", R"({"rect": null})"), "ok: null");
  EXPECT_EQ(rect, std::nullopt);
  // The texts are the decoding's, before any struct is made.
  EXPECT_EQ(run("test_rect", R"({"rect": {"x": 1, "y": 2, "width": 3}})"),
            "invalid args `rect` for command `test_rect`: missing field `height`");

  // Both shapes of a record may be mixed in one list. In the object form the order of the keys
  // does not matter and the unknown "extra" is ignored, so "into" before "name" still lands in the
  // right fields.
  EXPECT_EQ(run("test_moves", R"({"moves": [["a.png", "Pictures"], {"into": "c", "name": "b", "extra": 1}]})"),
            "ok: null");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].name, "a.png");
  EXPECT_EQ(moves[0].into, "Pictures");
  EXPECT_EQ(moves[1].name, "b");
  EXPECT_EQ(moves[1].into, "c");
  EXPECT_EQ(run("test_moves", R"({"moves": [["a.png"]]})"),
            "invalid args `moves` for command `test_moves`: invalid length 1, expected struct Move with 2 elements");

  EXPECT_EQ(run("test_step", R"({"step": {"do": "type", "control": 3, "text": "hi"}})"), "ok: null");
  ASSERT_TRUE(step);
  // get_if returns null when the step holds another alternative, hence the ASSERT before it is
  // used. The pointer leads into step, which the next successful test_step call overwrites, so
  // typed must not be read after that.
  const auto* typed = std::get_if<ui::TypeText>(&step->step);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->control, 3u);
  EXPECT_EQ(typed->text, "hi");
  EXPECT_EQ(run("test_step", R"({"step": {"do": "scroll", "control": 7, "down": true}})"), "ok: null");
  const auto* scroll = std::get_if<ui::Scroll>(&step->step);
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->control, 7u);
  EXPECT_TRUE(scroll->down);
  EXPECT_EQ(run("test_step", R"({"step": {"do": "key", "key": "return"}})"), "ok: null");
  // An ASSERT, so that a wrong alternative ends the test here; std::get on the next line would
  // throw.
  ASSERT_TRUE(std::holds_alternative<ui::Key>(step->step));
  EXPECT_EQ(std::get<ui::Key>(step->step).key, "return");
}
