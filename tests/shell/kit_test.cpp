/*
 * Follows a link from an intent to the page that reads it: velk_kit builds the link and passes it
 * to the installed callback, kit holds it until an app is attached, and the app then queues it,
 * sends an event and hands it out through `links_take`. The tests cover the limit of sixteen, the
 * order of links and an attach that runs beside the intents. The last part checks the rhythm
 * functions, where the text one function allocates must go back through the function installed
 * with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "shell/kit/kit.h"
#include "shell/kit/velk_kit.h"
#include "shell/stand_in/kit.h"
#include "support.h"
#include "util/text.h"
#include "util/url.h"

using testing_support::call;
using testing_support::make_shell_app;
using tk::Json;
using velk_kit::Intent;

TEST(Intents, EachActionSendsItsLink) {
  // One row per intent, in the order `intents()` lists them, since the loop below compares by
  // index.
  struct Case {
    Intent intent;
    std::string type, title;
    velk_kit::Parameters parameters;
    std::string link;
  } cases[] = {
      {Intent::TalkToVelk, "TalkToVelk", "Talk to Velk", {}, "velkos://talk"},
      {Intent::AskVelk, "AskVelk", "Ask Velk", {"what is on today", {}}, "velkos://ask?q=what%20is%20on%20today"},
      {Intent::TypeToVelk, "TypeToVelk", "Type to Velk", {}, "velkos://type"},
      {Intent::DictateWithVelk, "DictateWithVelk", "Dictate with Velk", {}, "velkos://dictate"},
      {Intent::ReadAloudWithVelk, "ReadAloudWithVelk", "Read Aloud with Velk", {}, "velkos://read"},
      {Intent::StartFocus, "StartFocus", "Start a Focus Session", {}, "velkos://focus?minutes=25"},
      {Intent::StopFocus, "StopFocus", "Stop Focusing", {}, "velkos://focus?stop=1"},
      {Intent::QuietVelk, "QuietVelk", "Quiet Velk", {}, "velkos://quiet?minutes=60"},
      {Intent::StopQuiet, "StopQuiet", "End Velk's Quiet", {}, "velkos://quiet?stop=1"},
      {Intent::LiveCaptions, "LiveCaptions", "Live Captions", {}, "velkos://captions"},
      {Intent::StopCaptions, "StopCaptions", "Stop Live Captions", {}, "velkos://captions?stop=1"},
      {Intent::ShowMirror, "ShowMirror", "Show the Mirror", {}, "velkos://mirror"},
  };
  // Stops the test before the loop can index past the end, and fails when an intent is added
  // without a row here.
  ASSERT_EQ(velk_kit::intents().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(velk_kit::intents()[i].type, c.type);
    EXPECT_EQ(velk_kit::intents()[i].title, c.title);
    // Empty parameters show the defaults: 25 minutes for a focus session and 60 for quiet.
    EXPECT_EQ(velk_kit::link_of(c.intent, c.parameters), c.link) << c.type;
  }
  EXPECT_EQ(velk_kit::link_of(Intent::StartFocus, {"", 45}), "velkos://focus?minutes=45");
  EXPECT_EQ(velk_kit::link_of(Intent::QuietVelk, {"", 720}), "velkos://quiet?minutes=720");
}

TEST(Intents, AQuestionReadsBackUnchangedFromItsLink) {
  // These signs have a meaning of their own in a link: in "a&b=c#d" a bare "&" would start a
  // second item and a bare "#" would end the query. The empty question must still give a query,
  // "q=" with nothing after it.
  for (const std::string question : {"1+1 = 2?", "a&b=c#d", "100% caf\u00e9 \U0001F600", "a/b?c:d@e", ""}) {
    const std::string link = velk_kit::link_of(Intent::AskVelk, {question, {}});
    auto url = velk::url::parse(link);
    ASSERT_TRUE(url.ok()) << link;
    EXPECT_EQ(*url.value().host, "ask");
    ASSERT_TRUE(url.value().query.has_value()) << link;
    const std::string& query = *url.value().query;
    ASSERT_TRUE(query.starts_with("q=")) << link;
    // One item: no bare "&", "=", "+" or "#" inside the value.
    EXPECT_EQ(query.find_first_of("&=+# ", 2), std::string::npos) << link;
    // Skips the two characters of "q=" and decodes the rest, which must give back the question
    // byte for byte.
    EXPECT_EQ(velk::text::percent_decode(query.substr(2)), question) << link;
  }
}

namespace {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Intents reach the kit only through this callback, so it has to be in place before a test
    // performs one.
    velk_kit_install(kit::intent_link);
    h_ = make_shell_app();
  }
  void TearDown() override { velk_kit_install(nullptr); }

  // Counts the link events since the last call and forgets them, so each call answers for one step
  // of a test. Called without using the result, it only clears.
  size_t announced(testing_support::HeadlessApp& h) {
    size_t n = 0;
    for (const auto& s : h.backend->sent()) {
      EXPECT_EQ(s.label, "main");
      EXPECT_EQ(s.event, "velkos://link");
      ++n;
    }
    h.backend->clear_sent();
    return n;
  }
  // Taking empties the app's queue, so a second take answers an empty array until another link
  // arrives.
  Json take() { return call(*h_.app, "links_take").value().json; }

  testing_support::HeadlessApp h_;
};

}  // namespace

TEST_F(KitTest, LinksBeforeAttachWaitAndAreHandedOverOnce) {
  // No app is attached yet, so both links wait in the kit and the app neither hears of them nor
  // has them queued.
  velk_kit::perform(Intent::AskVelk, {"what now", {}});
  velk_kit::perform(Intent::TalkToVelk);
  EXPECT_EQ(announced(h_), 0u);
  EXPECT_EQ(take(), Json::array());

  kit::attach(*h_.app);
  // The two waiting links share a single event; the page then takes both, in the order they were
  // performed.
  EXPECT_EQ(announced(h_), 1u);
  EXPECT_EQ(take(), Json({"velkos://ask?q=what%20now", "velkos://talk"}));

  // From now on each link goes straight in, with its own event.
  velk_kit::perform(Intent::StopQuiet);
  EXPECT_EQ(announced(h_), 1u);
  EXPECT_EQ(take(), Json({"velkos://quiet?stop=1"}));

  // A second attach keeps the first app.
  auto other = make_shell_app();
  // Attaching another app must not redirect the links: the mirror link below still goes to the
  // first one.
  kit::attach(*other.app);
  velk_kit::perform(Intent::ShowMirror);
  EXPECT_EQ(announced(h_), 1u);
  EXPECT_EQ(announced(other), 0u);
  EXPECT_EQ(take(), Json({"velkos://mirror"}));
}

TEST_F(KitTest, AttachWithNothingWaitingSendsNothing) {
  kit::attach(*h_.app);
  EXPECT_EQ(announced(h_), 0u);
  EXPECT_EQ(take(), Json::array());
}

TEST_F(KitTest, SixteenWaitAtMostAndTheEventComesAllTheSame) {
  // Minutes 1 to 20 are performed and 1 to 16 are kept: the links that come after the limit are
  // dropped, not the oldest ones.
  for (int i = 0; i < 20; ++i) velk_kit::perform(Intent::StartFocus, {"", i + 1});
  kit::attach(*h_.app);
  EXPECT_EQ(announced(h_), 1u);
  Json first16 = Json::array();
  for (int i = 0; i < 16; ++i) first16.push_back("velkos://focus?minutes=" + std::to_string(i + 1));
  EXPECT_EQ(take(), first16);

  // The same limit holds in the app's own queue once it is attached. The take above emptied it, so
  // these sixteen fill it exactly.
  for (int i = 0; i < 16; ++i) velk_kit::perform(Intent::TalkToVelk);
  announced(h_);
  velk_kit::perform(Intent::ShowMirror);  // the seventeenth: dropped
  // The event is sent although its link was dropped; what waits is still worth taking.
  EXPECT_EQ(announced(h_), 1u);
  const Json waiting = take();
  EXPECT_EQ(waiting.size(), 16u);
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), Json("velkos://mirror")), 0);
}

TEST_F(KitTest, TheCallbackTakesNullAndInvalidText) {
  kit::attach(*h_.app);
  // A null link is ignored without an event.
  kit::intent_link(nullptr);
  EXPECT_EQ(announced(h_), 0u);
  // The byte 0xFF is never valid UTF-8; it becomes the replacement character and the rest of the
  // link stays as it was.
  kit::intent_link("velkos://ask?q=\xFF");
  EXPECT_EQ(take(), Json({"velkos://ask?q=\uFFFD"}));
}

TEST_F(KitTest, NoLinkIsLeftBehindWhileAttachRunsBesideTheIntents) {
  // Four workers run four intents each while the app attaches; every link
  // must arrive, each worker's in its own order.
  for (int round = 0; round < 40; ++round) {
    // Attach keeps the first app it is given, so without a reset every later round would send its
    // links to the app of round 0.
    kit::stand_in::reset();
    auto h = make_shell_app();
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&go, w] {
        while (!go.load()) std::this_thread::yield();
        // The minutes carry both the worker and the position: worker 2 sends 20, 21, 22 and 23.
        // Dividing by ten below finds the worker again.
        for (int i = 0; i < 4; ++i) velk_kit::perform(Intent::StartFocus, {"", w * 10 + i});
      });
    }
    // The workers spin until this is set, so that their intents run at the same time as the attach
    // on the next line.
    go = true;
    kit::attach(*h.app);
    for (auto& t : workers) t.join();
    const Json links = call(*h.app, "links_take").value().json;
    // Four times four is just the limit of sixteen, so a missing link was lost on the way and not
    // dropped for want of room.
    ASSERT_EQ(links.size(), 16u) << "round " << round;
    for (int w = 0; w < 4; ++w) {
      std::vector<std::string> mine;
      for (const auto& l : links) {
        const int n = std::stoi(l.get<std::string>().substr(std::strlen("velkos://focus?minutes=")));
        if (n / 10 == w) mine.push_back(l.get<std::string>());
      }
      // Links of different workers may mix in any way, so only the order within one worker is
      // compared.
      std::vector<std::string> expected;
      for (int i = 0; i < 4; ++i) expected.push_back("velkos://focus?minutes=" + std::to_string(w * 10 + i));
      EXPECT_EQ(mine, expected) << "round " << round;
    }
  }
}

namespace {

std::atomic<int> g_freed{0};
// Remembers the pointer `beats` gave out, so `free_beats` can check that the very same one comes
// back and not a copy.
char* g_last_answer = nullptr;

char* beats(const char* path) {
  // A null answer means there is no rhythm, and then there is nothing to release.
  if (std::strcmp(path, "/silence.wav") == 0) return nullptr;
  g_last_answer = strdup(R"({"beats":[0.5,1.0],"bpm":120})");
  return g_last_answer;
}
void free_beats(char* text) {
  EXPECT_EQ(text, g_last_answer);
  ++g_freed;
  std::free(text);
}
// Its answer differs from that of `beats`, so the result would show if a second installation
// replaced the first.
char* other_beats(const char*) { return strdup("{}"); }

}  // namespace

TEST_F(KitTest, ThisModuleOffersIntentsButNoRhythm) {
  EXPECT_EQ(velk_music_available(), 0);
  EXPECT_EQ(velk_music_rhythm("/song.wav"), nullptr);
  velk_kit_free(nullptr);
  // Text for `velk_kit_free` comes from the C allocator, as `strdup` gives it; null, as above, is
  // accepted too.
  velk_kit_free(strdup("released"));
  EXPECT_EQ(kit::rhythm("/song.wav"), std::nullopt);
  EXPECT_EQ(call(*h_.app, "mac_kit").value().json.dump(), R"({"intents":true,"rhythm":false})");
}

TEST_F(KitTest, AnInstalledRhythmIsAskedCopiedAndReleasedOnce) {
  kit::install_rhythm(beats, free_beats);
  kit::install_rhythm(other_beats, free_beats);  // the first pair stays
  EXPECT_EQ(call(*h_.app, "mac_kit").value().json.dump(), R"({"intents":true,"rhythm":true})");

  // The counter is global, so it starts from zero for the one answer counted below.
  g_freed = 0;
  EXPECT_EQ(kit::rhythm("/song.wav"), R"({"beats":[0.5,1.0],"bpm":120})");
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(kit::rhythm("/silence.wav"), std::nullopt);
  // The length of 8 keeps the zero byte inside the path. Passed on as a C string it would be cut
  // to "/a", and the rhythm of another file would come back.
  EXPECT_EQ(kit::rhythm(std::string("/a\0b.wav", 8)), std::nullopt);
  // Still one release: the silent file gave no text, and the path with a zero byte never got as
  // far as `beats`, which would have answered it.
  EXPECT_EQ(g_freed.load(), 1);
}
