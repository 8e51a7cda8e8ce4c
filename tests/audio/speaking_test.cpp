// The now-playing presence: voice_now_playing through the command path, and
// the keys' words as velkos://voice-command.
#include <gtest/gtest.h>

#include <thread>

#include "audio/speaking.h"
#include "platform/linux/stand_in/remote_commands.h"
#include "support.h"

namespace {

namespace remote = platform::stand_in::remote;
using platform::remote::Command;
using platform::remote::Entry;
using platform::remote::PlaybackState;
using testing_support::call;

class Speaking : public ::testing::Test {
 protected:
  void SetUp() override { h_ = testing_support::make_shell_app(); }

  tk::Answer voice(bool on, const std::string& title = "Velk", const std::string& line = "Speaking") {
    return call(*h_.app, "voice_now_playing", {{"on", on}, {"title", title}, {"line", line}});
  }
  // The words sent so far, as "{label} {payload}".
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    // Sends of other events are passed over, so an empty list means no word went out, not that
    // nothing was sent.
    for (const auto& s : h_.backend->sent())
      if (s.event == speaking::kEvent) out.push_back(s.label + " " + s.payload);
    return out;
  }

  testing_support::HeadlessApp h_;
};

TEST_F(Speaking, OnTwiceHoldsFourHandlersAndShowsTheSecondLine) {
  ASSERT_EQ(voice(true, "Velk", "Speaking").value().json, nullptr);
  ASSERT_EQ(voice(true, "Velk", "Reading aloud").value().json, nullptr);
  // A second on that added its handlers again would make eight here. The count per command below
  // also rules out four that sit on fewer commands.
  EXPECT_EQ(remote::handlers(), 4u);
  for (auto c : {Command::toggle_play_pause, Command::pause, Command::stop, Command::next_track})
    EXPECT_EQ(remote::handlers(c), 1u);
  EXPECT_EQ(remote::enabled(),
            (std::vector<Command>{Command::toggle_play_pause, Command::pause, Command::stop, Command::next_track}));
  EXPECT_EQ(remote::entry(), (Entry{"Velk", "Reading aloud", 1.0}));
  EXPECT_EQ(remote::playback_state(), PlaybackState::playing);
}

TEST_F(Speaking, OffWhileOffClearsTheEntryWithoutError) {
  ASSERT_EQ(voice(false).value().json, nullptr);
  // Clearing counts as a set: the one set here is the off call's, though there was no entry to
  // remove.
  EXPECT_EQ(remote::entry_sets(), 1u);
  EXPECT_EQ(remote::entry(), std::nullopt);
  EXPECT_EQ(remote::playback_state(), PlaybackState::stopped);
  EXPECT_EQ(remote::handlers(), 0u);
}

TEST_F(Speaking, OnThenOffEndsOffAndAPressSendsNothing) {
  ASSERT_TRUE(voice(true).ok());
  ASSERT_TRUE(voice(false).ok());
  EXPECT_EQ(remote::handlers(), 0u);
  EXPECT_EQ(remote::entry(), std::nullopt);
  EXPECT_EQ(remote::playback_state(), PlaybackState::stopped);
  // press answers 0 when no handler is left to run; with the presence on it answers 1 for the same
  // commands.
  for (auto c : {Command::toggle_play_pause, Command::pause, Command::stop, Command::next_track})
    EXPECT_EQ(remote::press(c), 0u);
  EXPECT_TRUE(words().empty());
  // Back on: the handlers are added afresh.
  ASSERT_TRUE(voice(true).ok());
  EXPECT_EQ(remote::handlers(), 4u);
}

TEST_F(Speaking, EachCommandSendsItsWordToEveryWindow) {
  ASSERT_TRUE(voice(true).ok());
  // Three of the four commands share one word, toggle_play_pause included. The quotes belong to
  // the payload, which is JSON text.
  const std::vector<std::pair<Command, std::string>> cases{{Command::toggle_play_pause, "\"pause\""},
                                                           {Command::pause, "\"pause\""},
                                                           {Command::stop, "\"pause\""},
                                                           {Command::next_track, "\"next\""}};
  for (const auto& [command, word] : cases) {
    SCOPED_TRACE(word);
    // Without this the second case would still see the first one's words and fail the exact
    // comparison.
    h_.backend->clear_sent();
    EXPECT_EQ(remote::press(command), 1u);
    std::vector<std::string> expected;
    for (const auto& label : h_.app->window_labels()) expected.push_back(label + " " + word);
    EXPECT_EQ(words(), expected);
  }
}

TEST_F(Speaking, ArgumentsAreCheckedBeforeAnythingIsDone) {
  // In turn: no line, a string for on, a number for title, no on.
  const std::vector<tk::Json> bad{
      {{"on", true}, {"title", "Velk"}},
      {{"on", "yes"}, {"title", "Velk"}, {"line", "Speaking"}},
      {{"on", true}, {"title", 5}, {"line", "Speaking"}},
      {{"title", "Velk"}, {"line", "Speaking"}},
  };
  for (const auto& payload : bad) {
    EXPECT_FALSE(call(*h_.app, "voice_now_playing", payload).ok()) << payload.dump();
  }
  // Even an off with nothing shown sets the entry once, so zero sets means none of the four calls
  // got as far as the work.
  EXPECT_EQ(remote::entry_sets(), 0u);
  EXPECT_EQ(remote::handlers(), 0u);
}

// Off the main thread the work is queued there and done in order.
TEST_F(Speaking, FromAnotherThreadTheWorkWaitsForTheMainThread) {
  // The main thread sits in join until all three calls have returned, so a call that waited for
  // the main thread to do its work would hang here.
  std::thread([this] {
    EXPECT_TRUE(speaking::voice_now_playing(*h_.app, true, "Velk", "Speaking").ok());
    EXPECT_TRUE(speaking::voice_now_playing(*h_.app, false, "", "").ok());
    EXPECT_TRUE(speaking::voice_now_playing(*h_.app, true, "Velk", "Reading aloud").ok());
  }).join();
  EXPECT_EQ(remote::entry_sets(), 0u);
  h_.app->drain_main_queue();
  // One set for each call. The off must not run last, or the entry checked next would be empty.
  EXPECT_EQ(remote::entry_sets(), 3u);
  EXPECT_EQ(remote::entry(), (Entry{"Velk", "Reading aloud", 1.0}));
  EXPECT_EQ(remote::handlers(), 4u);
}

}  // namespace
