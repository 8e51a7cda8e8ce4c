// The command path end to end: access check, dispatcher, decoding, answer.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "platform/linux/stand_in/permissions.h"
#include "platform/permissions.h"
#include "program/wire.h"
#include "support.h"

using testing_support::call;
using testing_support::call_bytes;
using testing_support::make_shell_app;
using tk::Json;

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { h_ = make_shell_app(); }

  std::string error_of(const std::string& name, const Json& payload) {
    auto r = call(*h_.app, name, payload);
    return r.ok() ? "ok: " + tk::to_text(r.value().json) : r.error();
  }

  testing_support::HeadlessApp h_;
};

std::string unavailable(const std::string& name) { return name + " is not available in this build"; }

}  // namespace

TEST(CommandTable, HoldsTheCommandsOnceWithTheirKinds) {
  const auto& table = program::command_table();
  ASSERT_EQ(table.rows().size(), 144u);
  std::set<std::string> names, sync;
  for (const auto& row : table.rows()) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    if (row.work == tk::cmd::Work::MainThread) sync.insert(std::string(row.name));
    EXPECT_EQ(table.find(row.name), &row);
    EXPECT_TRUE(row.prepare) << row.name;
  }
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

TEST(CommandTable, EveryCommandAndOnlyTheCommandsAreGranted) {
  const auto rules = program::access_rules();
  for (const auto& row : program::command_table().rows()) EXPECT_TRUE(rules->allowed.contains(row.name)) << row.name;
  for (const auto& [name, grants] : rules->allowed) {
    if (name.starts_with("plugin:")) continue;
    EXPECT_NE(program::command_table().find(name), nullptr) << name;
  }
}

TEST(CommandTable, DispatcherKnowsExactNamesOnly) {
  auto h = make_shell_app();
  for (const char* name : {"Copy_text", "copy_text ", " copy_text", "copy-text", "", "plugin:fs|exists"}) {
    tk::Invoke invoke;
    invoke.name = name;
    tk::Reply reply = [](tk::Answer) { ADD_FAILURE() << "answered"; };
    EXPECT_FALSE(program::command_table().dispatch(*h.app, invoke, reply)) << name;
    EXPECT_TRUE(static_cast<bool>(reply)) << "the reply is left for the toolkit";
  }
}

TEST_F(CommandsTest, ArgumentsAreDecodedExactlyAsTyped) {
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
      {"mac_keep_awake", R"({"minutes": -1})",
       "invalid args `minutes` for command `mac_keep_awake`: invalid value: integer `-1`, expected u32"},
      {"mac_keep_awake", R"({"minutes": 2.5})",
       "invalid args `minutes` for command `mac_keep_awake`: invalid type: floating point `2.5`, expected u32"},
      {"mac_keep_awake", R"({"minutes": 4294967296})",
       "invalid args `minutes` for command `mac_keep_awake`: invalid value: integer `4294967296`, expected u32"},
      {"mac_keep_awake", R"({"minutes": 0})", unavailable("mac_keep_awake")},
      {"mac_calendar_events", R"({"from": 0, "to": 1})", unavailable("mac_calendar_events")},
      {"mac_calendar_events", R"({"from": "0", "to": 1})",
       "invalid args `from` for command `mac_calendar_events`: invalid type: string \"0\", expected f64"},
      {"entry_show", "{}", "ok: null"},
      {"entry_show", R"({"mode": null})", "ok: null"},
      {"entry_show", R"({"mode": 3})",
       "invalid args `mode` for command `entry_show`: invalid type: integer `3`, expected a string"},
      {"mac_add_event", R"({"title": "x", "start": "a", "end": "b", "allDay": false})",
       "invalid args `start` for command `mac_add_event`: invalid type: string \"a\", expected f64"},
      {"mac_open_app", R"({"name": "Safari", "bundle_id": "com.apple.Safari"})", unavailable("mac_open_app")},
      {"start_system_tap", "{}",
       "invalid args `sampleRate` for command `start_system_tap`: command start_system_tap missing required key "
       "sampleRate"},
      {"mac_set_volume", R"({"percent": 256})",
       "invalid args `percent` for command `mac_set_volume`: invalid value: integer `256`, expected u8"},
      {"mac_set_volume", R"({"percent": null, "muted": true})", unavailable("mac_set_volume")},
      {"mac_things_add", R"({"title": "x", "year": -5, "month": -1})",
       "invalid args `month` for command `mac_things_add`: invalid value: integer `-1`, expected u32"},
      {"mac_mail_message", R"({"id": "5"})",
       "invalid args `id` for command `mac_mail_message`: invalid type: string \"5\", expected i64"},
      {"mac_mail_message", R"({"id": -9223372036854775808})", unavailable("mac_mail_message")},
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
      {"mac_ui_act", R"({"generation": 1, "step": {"do": "type", "control": 3, "text": "hi"}})",
       unavailable("mac_ui_act")},
      {"mac_ui_act", R"({"generation": 1, "step": {"do": "jump"}})",
       "invalid args `step` for command `mac_ui_act`: unknown variant `jump`, expected one of `press`, `type`, `pick`, "
       "`key`, `scroll`, `focus`"},
      {"mac_ui_act", R"({"generation": 1, "step": {"do": "press"}})",
       "invalid args `step` for command `mac_ui_act`: missing field `control`"},
      {"mac_ui_act", R"({"generation": 1, "step": {"control": 1}})",
       "invalid args `step` for command `mac_ui_act`: missing field `do`"},
      {"files_tidy_move", R"({"folder": "/x", "moves": [["a.png", "Pictures"], {"name": "b", "into": "c"}]})",
       unavailable("files_tidy_move")},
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
      {"mac_move_window", R"({"frame": {"\u0000duplicate": 1, "x": 1, "y": 2, "width": 3, "height": 4}})",
       unavailable("mac_move_window")},
      {"notch_set_interactive", R"({"rect": {"\u0000duplicate": "x", "x": 1, "y": 2, "width": 3, "height": 4}})",
       "ok: null"},
      {"mac_press_menu", R"({"bundle": "x", "path": ["File", 2]})",
       "invalid args `path` for command `mac_press_menu`: invalid type: integer `2`, expected a string"},
      {"links_take", "[1, 2]", "ok: []"},
      {"copy_text", "[\"text\"]",
       "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
  };
  for (const auto& c : cases) {
    auto r = testing_support::call_text(*h_.app, c.name, c.payload);
    EXPECT_EQ(r.ok() ? "ok: " + tk::to_text(r.value().json) : r.error(), c.answer) << c.name << " " << c.payload;
  }
}

TEST_F(CommandsTest, RawBytesPassOnlyWhereNothingIsDecoded) {
  auto take = call_bytes(*h_.app, "links_take", "\x01\x02");
  ASSERT_TRUE(take.ok());
  EXPECT_EQ(take.value().json, Json::array());
  auto copy = call_bytes(*h_.app, "copy_text", "hello");
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error(),
            "invalid args `text` for command `copy_text`: command copy_text expected a value for key text but the IPC "
            "call used a bytes payload");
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
  EXPECT_TRUE(count.error().starts_with("the action did not finish: task ")) << count.error();
  EXPECT_TRUE(count.error().ends_with(" panicked with message \"lost \\\"display\\\"\"")) << count.error();

  // Work on the pool without wrapper answers the description alone.
  auto automation = call(*h_.app, "mac_automation");
  ASSERT_FALSE(automation.ok());
  EXPECT_TRUE(automation.error().starts_with("task ")) << automation.error();
  EXPECT_TRUE(automation.error().ends_with(" panicked with message \"no events\"")) << automation.error();

  grants.displays_die.reset();
  grants.displays = 2;
  platform::stand_in::set_grants(grants);
  auto again = call(*h_.app, "mac_display_count");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().json, 2);
}

TEST_F(CommandsTest, ManyCallsAtOnceEachGetTheirAnswer) {
  std::vector<std::future<tk::Answer>> answers;
  for (int i = 0; i < 200; ++i) {
    auto promise = std::make_shared<std::promise<tk::Answer>>();
    answers.push_back(promise->get_future());
    tk::Invoke invoke;
    invoke.name = i % 2 ? "mac_display_count" : "mac_keep_awake";
    invoke.payload = i % 2 ? Json::object() : Json{{"minutes", i}};
    invoke.label = "main";
    invoke.page_url = testing_support::kMainPage;
    h_.app->invoke(std::move(invoke), [promise](tk::Answer a) { promise->set_value(std::move(a)); });
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto a = answers[i].get();
    if (i % 2) {
      EXPECT_TRUE(a.ok());
    } else {
      EXPECT_EQ(a.error(), unavailable("mac_keep_awake"));
    }
  }
}
