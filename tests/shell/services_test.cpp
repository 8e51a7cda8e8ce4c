/*
 * Checks the way from a pick in the system's Services menu to the page that acts on it. A pick
 * hands over a pasteboard; the shell reduces it to a request with text or file paths, queues it
 * and sends the main window a bare event. The page then fetches the queue with services_take,
 * which also empties it, so the event carries no data of its own. Requests go to the app of the
 * first install, whose handle is kept outside the app. The last test asks the system's pbs program
 * whether the menu entries are registered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/programs.h"
#include "platform/linux/stand_in/pasteboard.h"
#include "platform/linux/stand_in/run.h"
#include "platform/linux/stand_in/services_provider.h"
#include "platform/run.h"
#include "platform/services_provider.h"
#include "shell/services.h"
#include "shell/stand_in/services.h"
#include "support.h"
#include "util/text.h"

using testing_support::call;
using testing_support::make_shell_app;
using tk::Json;
using Items = std::vector<std::optional<std::string>>;
using namespace std::chrono_literals;

namespace {

// The tests stand at both ends of the path: pick plays the system, while announced and take play
// the main window's page.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = make_shell_app();
    // The app must be installed before the first pick, because a request that comes before any
    // install is dropped.
    services::install(*h_.app);
  }

  // The result says that the service was reached, not that something was queued. It is true for
  // empty selections as well, so the outcome has to be read with announced and take.
  bool pick(std::string_view message, platform::stand_in::PasteboardContents contents) {
    return platform::stand_in::pick_service(message, *platform::stand_in::make_pasteboard(std::move(contents)));
  }
  // The number of `velkos://service` sent since the last look; nothing else
  // may have been sent.
  size_t announced() {
    size_t n = 0;
    for (const auto& s : h_.backend->sent()) {
      EXPECT_EQ(s.label, "main");
      EXPECT_EQ(s.event, "velkos://service");
      EXPECT_EQ(s.payload, "null");
      ++n;
    }
    // Cleared after counting, so a second look does not count the same events again.
    h_.backend->clear_sent();
    return n;
  }
  Json take() {
    auto r = call(*h_.app, "services_take");
    EXPECT_TRUE(r.ok()) << r.error();
    // After a failed call this gives a null value, which equals no array, so the caller's
    // comparison fails as well.
    return r.ok() ? r.value().json : Json();
  }

  testing_support::HeadlessApp h_;
};

}  // namespace

// Trimming covers Unicode spaces too: U+00A0, U+3000 and U+2028 go as newlines and tabs do. A
// selection with nothing left is neither queued nor announced. A byte that is not UTF-8 does not
// cost the whole selection; it becomes U+FFFD.
TEST_F(ServicesTest, TextEntriesQueueTheTrimmedSelectionAndAnnounceEachOnce) {
  struct Case {
    std::string message;
    std::optional<std::string> text;
    Json queued;  // null: nothing queued
  } cases[] = {
      {"askVelk", "  word \n", Json({{"kind", "ask"}, {"text", "word"}})},
      {"readWithVelk", "\u00a0Read this.\u3000", Json({{"kind", "read"}, {"text", "Read this."}})},
      {"askVelk", " \n\t\u2028 ", nullptr},
      {"readWithVelk", "", nullptr},
      {"askVelk", std::nullopt, nullptr},
      {"askVelk", "bad \xFF byte", Json({{"kind", "ask"}, {"text", "bad \uFFFD byte"}})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pick(c.message, {c.text, std::nullopt}));
    const bool queued = !c.queued.is_null();
    EXPECT_EQ(announced(), queued ? 1u : 0u) << c.text.value_or("(none)");
    // Taking also empties the queue, so each case starts from nothing.
    EXPECT_EQ(take(), queued ? Json::array({c.queued}) : Json::array()) << c.text.value_or("(none)");
  }
}

TEST_F(ServicesTest, ALongSelectionKeepsItsFirst200000Characters) {
  std::string text;
  // Each round adds one character of two bytes and one of four, so a limit counted in bytes or in
  // UTF-16 units would end elsewhere. The 200,000 characters kept are 100,000 rounds, or 600,000
  // bytes.
  for (int i = 0; i < 125000; ++i) text += "\u00e9\U0001F600";  // 250,000 characters
  ASSERT_TRUE(pick("askVelk", {text, std::nullopt}));
  const auto queued = take();
  ASSERT_EQ(queued.size(), 1u);
  const std::string kept = queued[0]["text"].get<std::string>();
  EXPECT_EQ(velk::text::scalar_count(kept), 200000u);
  // What is kept is the unchanged start of the selection, with no character cut in half.
  EXPECT_TRUE(text.starts_with(kept));
}

TEST_F(ServicesTest, HandedFilesKeepTheFilePathsInOrderAndSkipTheRest) {
  ASSERT_TRUE(pick("handToVelk", {std::nullopt, Items{
                                                    "file:///Users/ada/Report.pdf",
                                                    std::nullopt,  // an item without a file address
                                                    "file:///Users/ada/My%20Notes%20%C3%A9.txt",
                                                    "https://example.com/Report.pdf",
                                                    "file://localhost/Users/ada/Folder/",
                                                }}));
  // One pick is one request and one event, however many files it holds. Percent escapes are
  // decoded in the paths, and the folder loses its closing slash.
  EXPECT_EQ(announced(), 1u);
  EXPECT_EQ(take(),
            Json::array(
                {Json({{"kind", "files"},
                       {"paths", {"/Users/ada/Report.pdf", "/Users/ada/My Notes \u00e9.txt", "/Users/ada/Folder"}}})}));

  ASSERT_TRUE(pick("handToVelk", {std::nullopt, Items{std::nullopt, "mailto:ada@example.com"}}));
  ASSERT_TRUE(pick("handToVelk", {std::nullopt, Items{}}));
  // Text that looks like a path does not stand in for the list of items.
  ASSERT_TRUE(pick("handToVelk", {"/Users/ada/Report.pdf", std::nullopt}));  // no item list at all
  EXPECT_EQ(announced(), 0u);
  EXPECT_EQ(take(), Json::array());
}

// Escapes are decoded after the address is taken apart, so %3F and %23 end up as characters of the
// name and start no query or fragment. Steps such as "x/.." are resolved, the scheme may be in
// capitals, and "localhost" counts as no host. The root keeps its slash.
TEST(ServicesFilePath, OnlyLocalFileAddressesWithACleanPathAreFiles) {
  struct Case {
    std::string address;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///tmp/a.txt", "/tmp/a.txt"},
      {"file://localhost/tmp/a.txt", "/tmp/a.txt"},
      {"file:///tmp/a%3Fb%23c.txt", "/tmp/a?b#c.txt"},
      {"file:///tmp/x/../a.txt", "/tmp/a.txt"},
      {"file:///", "/"},
      {"file://server/share/a.txt", std::nullopt},  // another machine's file
      {"file:///tmp/a%00.txt", std::nullopt},       // would name another file than it says
      {"file:///tmp/%FF.txt", std::nullopt},        // not UTF-8
      {"FILE:///tmp/a.txt", "/tmp/a.txt"},
      {"/tmp/a.txt", std::nullopt},
      {"smb://server/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(services::file_path(c.address), c.path) << c.address;
}

TEST_F(ServicesTest, NineRequestsLeaveTheNewestEightOldestFirst) {
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(pick(i % 2 ? "askVelk" : "readWithVelk", {std::to_string(i), std::nullopt}));
  // Nine events for eight entries: the first request was announced before the ninth pushed it out.
  // A page must not expect one entry per event.
  EXPECT_EQ(announced(), 9u);
  Json expected = Json::array();
  // Request 1 is the one that fell out, so the expected list starts at 2, a "read".
  for (int i = 2; i <= 9; ++i)
    expected.push_back(Json({{"kind", i % 2 ? "ask" : "read"}, {"text", std::to_string(i)}}));
  EXPECT_EQ(take(), expected);
  EXPECT_EQ(take(), Json::array());
}

TEST_F(ServicesTest, OnlyTheFirstInstallCountsAndRequestsBeforeItAreDropped) {
  EXPECT_EQ(platform::stand_in::services_registration().registrations, 1);
  EXPECT_EQ(platform::stand_in::services_registration().name, "Velk");

  auto other = make_shell_app();
  services::install(*other.app);
  EXPECT_EQ(platform::stand_in::services_registration().registrations, 1);
  // The second install changed nothing, so the pick still reaches the fixture's app and the other
  // one hears nothing.
  ASSERT_TRUE(pick("askVelk", {"still the first app", std::nullopt}));
  EXPECT_EQ(announced(), 1u);
  EXPECT_TRUE(other.backend->sent().empty());

  // Before any install: dropped without a word.
  services::stand_in::reset();
  // After the reset there is no app to hand this to. The queue is not touched by the reset, so the
  // entry from before is still there to take.
  services::hand_over({"ask", "too early", {}});
  EXPECT_EQ(announced(), 0u);
  EXPECT_EQ(take(), Json::array({Json({{"kind", "ask"}, {"text", "still the first app"}})}));

  // Off the main thread the handle is kept, but no provider is registered.
  std::thread([&] { services::install(*h_.app); }).join();
  // Still the one registration from SetUp. The hand-over below arrives because the handle was
  // stored all the same.
  EXPECT_EQ(platform::stand_in::services_registration().registrations, 1);
  services::hand_over({"read", "kept", {}});
  EXPECT_EQ(announced(), 1u);
}

TEST_F(ServicesTest, RegisteredAsksPbsAndAnswersNullWhenItCannotTell) {
  const std::string pbs = actions::programs::pbs();
  // Here there is no pbs at all.
  EXPECT_EQ(call(*h_.app, "mac_services_registered").value().json, nullptr);

  // Either the message name or the menu title in the output is enough for true, but letter case
  // counts. A run that failed answers null even with the name in its output, as does one that
  // timed out or never started: null means unknown, false means looked and not found.
  struct Case {
    velk::Result<actions::Ran> ran;
    Json answer;
  } cases[] = {
      {actions::Ran{"NSMessage = askVelk;\n", "", true}, true},
      {actions::Ran{"NSMenuItem = { default = \"Ask Velk\"; };", "", true}, true},
      {actions::Ran{"NSMessage = askvelk; Ask velk", "", true}, false},
      {actions::Ran{"askVelk", "", false}, nullptr},
      {velk::Err{pbs + " did not finish within 8s"}, nullptr},
      {velk::Err{"could not start " + pbs + ": No such file or directory (os error 2)"}, nullptr},
  };
  for (const auto& c : cases) {
    actions::Recorder rec;
    rec.answer(pbs, c.ran);
    // The guard puts the recorder in place of the real runner until the end of the round. The
    // recorder is declared first, so it outlives the guard that refers to it.
    actions::ScopedRunner guard(rec);
    auto r = call(*h_.app, "mac_services_registered");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().json, c.answer);
    // One run per question, with exactly this argument and an eight-second limit.
    EXPECT_EQ(rec.calls(), (std::vector<actions::Call>{{pbs, {"-dump_pboard"}, 8s}}));
  }
}
