// The music-player observer: what the players announce reaches the window
// "main" as velkos://now-playing.
#include <gtest/gtest.h>

#include <thread>

#include "audio/nowplaying.h"
#include "common/subsystem.h"
#include "platform/linux/stand_in/player_notices.h"
#include "support.h"

namespace {

namespace ps = platform::stand_in;
using platform::NoticeInfo;

constexpr const char* kMusic = "com.apple.Music.playerInfo";
constexpr const char* kSpotify = "com.spotify.client.PlaybackStateChanged";

class NowPlaying : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = testing_support::make_shell_app();
    hub::run(*h_.app, {hub::Slot::NowPlaying});
  }

  // The events sent so far, as "{label} {payload}".
  std::vector<std::string> news() const {
    // Keeps the order of sending and drops events of other names, so the tests can compare whole
    // vectors, label included.
    std::vector<std::string> out;
    for (const auto& s : h_.backend->sent())
      if (s.event == nowplaying::kEvent) out.push_back(s.label + " " + s.payload);
    return out;
  }

  testing_support::HeadlessApp h_;
};

// One notice and the events it must cause. An info of nullopt is a notice without a dictionary,
// which differs from an empty dictionary: the first sends nothing, the second sends an event with
// an empty state. An empty sent list means silence is expected.
struct NoticeCase {
  const char* what;
  std::string name;
  std::optional<NoticeInfo> info;
  std::vector<std::string> sent;
};

// A missing, blank or numeric field becomes null, except the state, which becomes the empty
// string. Blank covers Unicode spaces too: the name made of a space, a tab, U+00A0 and U+3000
// comes out as null, while " Lead " keeps its padding.
TEST_F(NowPlaying, EachNoticeOfAPlayerIsSentToMainAsItsNews) {
  const std::vector<NoticeCase> cases{
      {"Music playing, no album",
       kMusic,
       NoticeInfo{{"Player State", "Playing"}, {"Name", "Blue in Green"}, {"Artist", "Miles Davis"}},
       {R"(main {"player":"Music","state":"Playing","name":"Blue in Green","artist":"Miles Davis","album":null})"}},
      {"Spotify with all four",
       kSpotify,
       NoticeInfo{
           {"Player State", "Paused"}, {"Name", "So What"}, {"Artist", "Miles Davis"}, {"Album", "Kind of Blue"}},
       {R"(main {"player":"Spotify","state":"Paused","name":"So What","artist":"Miles Davis","album":"Kind of Blue"})"}},
      {"a blank name is none, a padded one stays padded",
       kSpotify,
       NoticeInfo{{"Player State", "Playing"}, {"Name", " \t\u00a0\u3000"}, {"Artist", " Lead "}},
       {R"(main {"player":"Spotify","state":"Playing","name":null,"artist":" Lead ","album":null})"}},
      {"no state is the empty state",
       kMusic,
       NoticeInfo{{"Name", "Song"}},
       {R"(main {"player":"Music","state":"","name":"Song","artist":null,"album":null})"}},
      {"numbers are none",
       kMusic,
       NoticeInfo{{"Player State", 1.0}, {"Name", "Song"}, {"Artist", 42.0}, {"Album", -0.5}},
       {R"(main {"player":"Music","state":"","name":"Song","artist":null,"album":null})"}},
      {"an empty dictionary",
       kSpotify,
       NoticeInfo{},
       {R"(main {"player":"Spotify","state":"","name":null,"artist":null,"album":null})"}},
      {"no dictionary", kSpotify, std::nullopt, {}},
      {"an unknown name", "com.example.player.changed", NoticeInfo{{"Player State", "Playing"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the events of earlier cases would still be in news() and the comparison would
    // fail from the second case on.
    h_.backend->clear_sent();
    ps::post_player_notice(c.name, c.info);
    EXPECT_EQ(news(), c.sent);
  }
}

// Repeats are not merged: a player that announces the same state twice is heard twice.
TEST_F(NowPlaying, TheSameNoticeTwiceSendsTwoEvents) {
  const NoticeInfo info{{"Player State", "Playing"}, {"Name", "Song"}};
  ps::post_player_notice(kSpotify, info);
  ps::post_player_notice(kSpotify, info);
  const auto sent = news();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(NowPlaying, ASecondInstallAddsNoObserver) {
  EXPECT_EQ(ps::notice_observers(), 2u) << "one per player's notice";
  EXPECT_EQ(ps::quit_observers(), 1u);
  // Installs again both directly and through the hub. With the fixture's own run that makes three
  // installs for one app, yet the counts stay at 2 and 1, and the single notice below gives one
  // event, not three.
  nowplaying::install(*h_.app);
  hub::run(*h_.app, {hub::Slot::NowPlaying});
  EXPECT_EQ(ps::notice_observers(), 2u);
  EXPECT_EQ(ps::quit_observers(), 1u);
  ps::post_player_notice(kMusic, NoticeInfo{{"Player State", "Stopped"}});
  EXPECT_EQ(news().size(), 1u);
}

// The system keeps an observer for the life of the process: the one added
// for an app that has gone stays silent for the next app's install.
TEST_F(NowPlaying, AnObserverOfAnAppThatWentSpeaksForNoOther) {
  h_ = testing_support::make_shell_app();  // the first app goes
  hub::run(*h_.app, {hub::Slot::NowPlaying});
  // Two notice observers from each app. The two posts below then give two events in all; if the
  // old app's observers still spoke, there would be more.
  EXPECT_EQ(ps::notice_observers(), 4u) << "the first app's stay";
  ps::post_player_notice(kSpotify, NoticeInfo{{"Player State", "Playing"}});
  ps::post_app_quit("com.apple.Music");
  EXPECT_EQ(news().size(), 2u);
}

// The bundle id must match exactly: a trailing space, another letter case, another app or no id at
// all sends nothing.
TEST_F(NowPlaying, APlayerQuittingSendsQuitAndNothingElseDoes) {
  struct Case {
    std::optional<std::string> bundle_id;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases{
      {"com.spotify.client", {R"(main {"player":"Spotify","state":"Quit","name":null,"artist":null,"album":null})"}},
      {"com.apple.Music", {R"(main {"player":"Music","state":"Quit","name":null,"artist":null,"album":null})"}},
      {"com.example.notes", {}},
      {"com.spotify.client ", {}},
      {"COM.SPOTIFY.CLIENT", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle_id.value_or("(not an app)"));
    h_.backend->clear_sent();
    ps::post_app_quit(c.bundle_id);
    EXPECT_EQ(news(), c.sent);
  }
}

// A notice heard on another thread is handled on the main thread.
TEST_F(NowPlaying, ANoticeFromAnotherThreadWaitsForTheMainThread) {
  // Joining each thread before starting the next fixes the order of the two posts, and ensures
  // both were made before the check that nothing has been sent yet.
  std::thread([] { ps::post_player_notice(kSpotify, NoticeInfo{{"Player State", "Playing"}}); }).join();
  std::thread([] { ps::post_app_quit("com.spotify.client"); }).join();
  EXPECT_TRUE(news().empty());
  h_.app->drain_main_queue();
  EXPECT_EQ(news(), (std::vector<std::string>{
                        R"(main {"player":"Spotify","state":"Playing","name":null,"artist":null,"album":null})",
                        R"(main {"player":"Spotify","state":"Quit","name":null,"artist":null,"album":null})"}));
}

// A player is found by its notice name or by its bundle id, since the two kinds of observer
// receive different strings. The display name "Spotify" is not a key.
TEST(NowPlayingTable, PlayersMatchTheirNoticeOrBundleExactly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"com.apple.Music.playerInfo", "Music"},
      {"com.apple.Music", "Music"},
      {"com.spotify.client.PlaybackStateChanged", "Spotify"},
      {"com.spotify.client", "Spotify"},
      {"Spotify", std::nullopt},
      {"com.apple.music", std::nullopt},
      {"com.spotify.client ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, player] : cases) {
    const auto p = nowplaying::player_for(text);
    EXPECT_EQ(p ? std::optional<std::string>(p->name) : std::nullopt, player) << text;
  }
}

// The blank test only decides whether there is a value; it does not change one, so " x " comes
// back with both spaces.
TEST(NowPlayingTable, TextIsANonBlankStringUntrimmed) {
  const NoticeInfo info{{"a", "x"}, {"b", " x "}, {"c", ""}, {"d", "\n\t "}, {"e", 3.0}};
  EXPECT_EQ(nowplaying::text(info, "a"), "x");
  EXPECT_EQ(nowplaying::text(info, "b"), " x ");
  EXPECT_EQ(nowplaying::text(info, "c"), std::nullopt);
  EXPECT_EQ(nowplaying::text(info, "d"), std::nullopt);
  EXPECT_EQ(nowplaying::text(info, "e"), std::nullopt);
  EXPECT_EQ(nowplaying::text(info, "missing"), std::nullopt);
}

}  // namespace
