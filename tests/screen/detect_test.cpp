/*
 * Checks how detect::detect turns a text into JSON with a found list and a language. The scripted
 * half installs a DetectorScript and then calls detect, so the test itself picks the matches and
 * language tag, odd ranges included. What it exercises is the handling around the detector:
 * cutting the input to a 4,000-scalar prefix, reading ranges as UTF-16 units, trimming, dropping
 * and capping. The Linux half feeds sentences to the platform's own detection instead, with the
 * locale variables unset so that the machine's region cannot change which numbers are found.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_detector.h"
#include "platform/linux/stand_in/data_detector.h"
#include "screen/detect.h"
#include "support.h"

using testing_support::repeat;
namespace {

using platform::DetectorMatch;
using platform::stand_in::DetectorScript;

// Makes a plain location + length wrap: 23 + kMax is 22 in uint64_t, an end that lies before its
// start.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// One scalar but four UTF-8 bytes, so code that mixes up bytes, units and scalars gives a visibly
// wrong range or cut.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
const std::string kFffd = "\xEF\xBF\xBD";

// Leaves the kind-specific fields, such as date, url and flight, unset. A test that wants a
// complete match has to fill them in itself.
DetectorMatch match(uint64_t type, uint64_t location, uint64_t length) {
  DetectorMatch m;
  m.type = type;
  m.location = location;
  m.length = length;
  return m;
}

// With no number given, detect is expected to use the matched text as the number.
DetectorMatch phone(uint64_t location, uint64_t length, std::optional<std::string> number = std::nullopt) {
  auto m = match(platform::kMatchPhoneNumber, location, length);
  m.phone_number = std::move(number);
  return m;
}

class DetectScripted : public ::testing::Test {
 protected:
  // The script has to be installed before detect runs, because the detector reads it from shared
  // state and not from an argument. Each call replaces the script, so cases in one loop do not see
  // each other's matches.
  static tk::Json run(const std::string& text, std::vector<DetectorMatch> matches,
                      std::optional<std::string> language = std::nullopt) {
    DetectorScript script;
    script.matches = std::move(matches);
    script.language = std::move(language);
    platform::stand_in::script_detector(std::move(script));
    return detect::detect(text);
  }
};

TEST_F(DetectScripted, EmptyOrWhiteSpaceOnlyRunsNeitherDetectorNorTagger) {
  const std::string texts[] = {
      "", "   \n\r\n\t ",
      "\xC2\xA0\xE2\x80\x83\xE3\x80\x80\xE2\x80\xA8\n",  // no-break, em and ideographic space, line separator
      repeat(" ", 4000) + "+1 415 555 0132",             // the number lies past the prefix
  };
  for (const auto& text : texts) {
    // The script offers a phone match and a language for every text, so an empty result shows that
    // detect stopped before asking. In the last text 4,000 spaces fill the prefix, which is
    // therefore blank although a number follows.
    const auto j = run(text, {phone(0, 15)}, "en");
    EXPECT_EQ(j.dump(), R"({"found":[],"language":null})") << text.size();
    EXPECT_EQ(platform::stand_in::detector_calls().detector, 0u);
    EXPECT_EQ(platform::stand_in::detector_calls().tagger, 0u);
  }
}

TEST_F(DetectScripted, BothSeeOnlyTheFirst4000ScalarsWithInvalidBytesReplaced) {
  // 3,999 emoji, then a broken sequence, then more: the prefix ends with the
  // replacement character, never inside a scalar.
  const std::string text = repeat(kEmoji, 3999) + "\xE2\x82" + "x" + repeat("tail ", 2000);
  // The bytes E2 82 start a three-byte sequence that is never finished and become a single U+FFFD.
  // That makes 3,999 + 1 = 4,000 scalars, so the x already falls outside. A limit counted in
  // UTF-16 units would have cut after 2,000 emoji.
  run(text, {}, "und");
  const auto calls = platform::stand_in::detector_calls();
  // One text from the detector and one from the tagger. This is an ASSERT because the lines below
  // index both.
  ASSERT_EQ(calls.texts.size(), 2u);
  EXPECT_EQ(calls.texts[0], repeat(kEmoji, 3999) + kFffd);
  EXPECT_EQ(calls.texts[1], calls.texts[0]);  // the same whole prefix, not trimmed
}

TEST_F(DetectScripted, APhoneNumberAfterThe4000thCharacterIsNotFound) {
  // 800 words of five characters fill the prefix exactly, so the number starts at unit 4,000, the
  // first one outside.
  const std::string text = repeat("word ", 800) + "+1 415 555 0132 " + repeat("x", 5184);
  // A detector that reported it anyway, past the prefix's 4,000 units.
  const auto j = run(text, {phone(4000, 15), phone(3999, 20)});
  // The first match starts at the end of the prefix and is dropped. The second is clamped from 20
  // units to one, unit 3,999, which is the space after the last word, so trimming leaves nothing
  // of it.
  EXPECT_EQ(j["found"].dump(), "[]");
}

TEST_F(DetectScripted, EachMatchKindAndRange) {
  // Takes the match by value and returns the changed copy, so that optional fields can be filled
  // inside the table's initializers.
  auto with = [](DetectorMatch m, auto set) {
    set(m);
    return m;
  };
  // The number covers units 7 to 21 and "now" units 23 to 25. So (6, 17) takes one space on either
  // side, which is trimmed, while (23, 100) is clamped to unit 28 and loses the two closing
  // spaces. A start of 28 equals the length and already counts as past the end.
  const std::string text = "  Call +1 415 555 0132 now  ";  // 28 units
  struct Case {
    const char* what;
    std::string text;
    // In "a" + emoji + "b" the emoji holds units 1 and 2. A range of (2, 2) begins on its second
    // half, so that half becomes U+FFFD and the b survives; (0, 2) ends between the halves and
    // gives "a" and U+FFFD.
    DetectorMatch m;
    // The fields needed differ by kind: a date without its time or a link without its URL is
    // dropped, while a flight stays with null names. Dates go from seconds to milliseconds, so
    // 1714730400.5 becomes 1714730400500.0.
    const char* found;  // the one entry as JSON, or nullptr for none
  } cases[] = {
      {"phone without a number string", text, phone(7, 15),
       R"({"kind":"phone","text":"+1 415 555 0132","number":"+1 415 555 0132"})"},
      {"phone with one", text, phone(7, 15, "+14155550132"),
       R"({"kind":"phone","text":"+1 415 555 0132","number":"+14155550132"})"},
      {"range with white space around", text, phone(6, 17),
       R"({"kind":"phone","text":"+1 415 555 0132","number":"+1 415 555 0132"})"},
      {"range past the end is clamped", text, phone(23, 100), R"({"kind":"phone","text":"now","number":"now"})"},
      {"length that would wrap", text, phone(23, kMax), R"({"kind":"phone","text":"now","number":"now"})"},
      {"start past the end", text, phone(28, 5), nullptr},
      {"start far past the end", text, phone(kMax, kMax), nullptr},
      {"white space only", text, phone(0, 2), nullptr},
      {"empty range", text, phone(7, 0), nullptr},
      {"date", "Lunch on 3 May", with(match(platform::kMatchDate, 9, 5), [](auto& m) { m.date = 1714730400.5; }),
       R"({"kind":"date","text":"3 May","at":1714730400500.0})"},
      {"date without its date", "Lunch on 3 May", match(platform::kMatchDate, 9, 5), nullptr},
      {"address", "at 1 Infinite Loop, Cupertino.", match(platform::kMatchAddress, 3, 27),
       R"({"kind":"address","text":"1 Infinite Loop, Cupertino."})"},
      {"link", "see example.com",
       with(match(platform::kMatchLink, 4, 11), [](auto& m) { m.url = "http://example.com"; }),
       R"({"kind":"link","text":"example.com","url":"http://example.com"})"},
      {"link without an address", "see example.com", match(platform::kMatchLink, 4, 11), nullptr},
      {"flight with both names", "on UA 920 today",
       with(match(platform::kMatchTransit, 3, 6),
            [](auto& m) {
              m.airline = "United";
              m.flight = "920";
            }),
       R"({"kind":"flight","text":"UA 920","airline":"United","flight":"920"})"},
      {"flight with neither name", "on UA 920 today", match(platform::kMatchTransit, 3, 6),
       R"({"kind":"flight","text":"UA 920","airline":null,"flight":null})"},
      {"another kind", "teh cat", match(4, 0, 3), nullptr},
      {"whole emoji", "a" + kEmoji + "b", phone(1, 2), R"({"kind":"phone","text":"😀","number":"😀"})"},
      {"start inside a surrogate pair", "a" + kEmoji + "b", phone(2, 2),
       R"({"kind":"phone","text":"�b","number":"�b"})"},
      {"end inside a surrogate pair", "a" + kEmoji + "b", phone(0, 2), R"({"kind":"phone","text":"a�","number":"a�"})"},
      {"units are not bytes", kEmoji + kEmoji + " 555 0132", phone(4, 9),
       R"({"kind":"phone","text":"555 0132","number":"555 0132"})"},
      {"invalid bytes from the detector", "call 555",
       with(phone(5, 3),
            [](auto& m) {
              // The literal is split because a hex escape takes every hex digit after it: written
              // in one piece, \xFF5 would be one escape that is out of range.
              m.phone_number =
                  "5\xFF"
                  "5";
            }),
       R"({"kind":"phone","text":"555","number":"5�5"})"},
  };
  for (const auto& c : cases) {
    const auto j = run(c.text, {c.m}, "en");
    const std::string want = c.found ? std::string("[") + c.found + "]" : "[]";
    EXPECT_EQ(j["found"].dump(), want) << c.what;
  }
}

TEST_F(DetectScripted, KeepsTheFirstSixAndSkippedMatchesTakeNoPlace) {
  // Seven numbers of 8 units each, one per line.
  std::string text;
  std::vector<DetectorMatch> matches;
  for (int i = 0; i < 7; ++i) {
    // A byte count serves as a UTF-16 location here only because the text is pure ASCII. Each line
    // takes nine units, so the numbers start at 0, 9, 18 and so on.
    matches.push_back(phone(text.size(), 8));
    text += "555 010" + std::to_string(i) + "\n";
  }
  // Each insert shifts what follows, so the positions count the earlier inserts. The final order
  // is number 0, line break, number 1, date, link, past the end, then numbers 2 to 6. A cap
  // applied before skipping would keep just numbers 0 and 1.
  matches.insert(matches.begin() + 1, phone(8, 1));                        // just the line break
  matches.insert(matches.begin() + 3, match(platform::kMatchDate, 0, 3));  // a date without its date
  matches.insert(matches.begin() + 4, match(platform::kMatchLink, 0, 3));  // a link without an address
  matches.insert(matches.begin() + 5, phone(1000, 4));                     // past the end
  const auto j = run(text, matches);
  ASSERT_EQ(j["found"].size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(j["found"][i]["text"], "555 010" + std::to_string(i));
}

TEST_F(DetectScripted, TheLanguageIsNullWhenUndetermined) {
  // A missing tag and "und" both give null, and other tags pass through unchanged. In the last
  // case the stray byte becomes U+FFFD, since the tag has to be valid UTF-8 in the JSON.
  struct Case {
    std::optional<std::string> tag;
    const char* language;
  } cases[] = {
      {std::nullopt, "null"},           {"", "null"}, {"und", "null"}, {"fr", "\"fr\""}, {"zh-Hans", "\"zh-Hans\""},
      {"un\xFF", "\"un\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run("Bonjour à tous", {}, c.tag)["language"].dump(), c.language) << c.tag.value_or("(none)");
}

TEST_F(DetectScripted, ADetectorThatCannotBeMadeFindsNothingButTheLanguageStillComes) {
  DetectorScript script;
  // No value means there is no detector at all, unlike an empty list, which means it ran and found
  // nothing. The language must not depend on it.
  script.matches = std::nullopt;
  script.language = "de";
  platform::stand_in::script_detector(script);
  EXPECT_EQ(detect::detect("Ruf mich an: +49 30 1234567").dump(), R"({"found":[],"language":"de"})");
}

TEST_F(DetectScripted, TypedRecordsAndJsonAgree) {
  auto m = match(platform::kMatchTransit, 0, 6);
  m.flight = "920";
  DetectorScript script;
  // The phone range covers "920" inside the flight's "UA 920". Both records are expected, so
  // overlapping matches are neither merged nor dropped.
  script.matches = std::vector{m, phone(3, 3)};
  script.language = "en";
  platform::stand_in::script_detector(script);
  const auto records = detect::detect_records("UA 920");
  ASSERT_EQ(records.found.size(), 2u);
  // std::get throws if the record is of another kind, so this line also checks the kind and the
  // order.
  const auto& flight = std::get<detect::Flight>(records.found[0]);
  EXPECT_EQ(flight.text, "UA 920");
  EXPECT_EQ(flight.airline, std::nullopt);
  EXPECT_EQ(flight.flight, "920");
  EXPECT_EQ(std::get<detect::Phone>(records.found[1]).number, "920");
  EXPECT_EQ(tk::Json(records).dump(), R"({"found":[{"kind":"flight","text":"UA 920","airline":null,"flight":"920"},)"
                                      R"({"kind":"phone","text":"920","number":"920"}],"language":"en"})");
}

// ---- The Linux detectors themselves ----

// Sets one environment variable for the test's length.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The name is kept as a pointer, not copied, so
  // it must outlive the object, as string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was unset before is unset again and not left as an empty string, since the two
  // are different states.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DetectLinux : public ::testing::Test {
 protected:
  // As fixture members these are set up before each test body and restored after it. A test can
  // still nest its own ScopedEnv on top.
  ScopedEnv all_{"LC_ALL", nullptr}, telephone_{"LC_TELEPHONE", nullptr}, lang_{"LANG", nullptr};
};

TEST_F(DetectLinux, APhoneNumberAfterEmojiHasItsRangeInUtf16Units) {
  const std::string text = kEmoji + kEmoji + " Call me at +1 415-555-0132 tomorrow";
  const auto matches = platform::detect_data(text);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].type, platform::kMatchPhoneNumber);
  // In bytes the number would start at 8 + 12 = 20, so 16 shows that the emoji were counted as two
  // units each.
  EXPECT_EQ((*matches)[0].location, 16u);  // 4 units of emoji, then " Call me at "
  EXPECT_EQ((*matches)[0].length, 15u);
  EXPECT_EQ(detect::detect(text)["found"].dump(),
            R"([{"kind":"phone","text":"+1 415-555-0132","number":"+1 415-555-0132"}])");
}

TEST_F(DetectLinux, NationalNumbersCountInTheLocalesRegion) {
  const std::string text = "Ring (415) 555-0132 or +44 20 7946 0958.";
  struct Case {
    const char* lc_all;
    const char* found;
  } cases[] = {
      {"en_US.UTF-8", R"(["(415) 555-0132","+44 20 7946 0958"])"},
      {"C", R"(["+44 20 7946 0958"])"},  // no region: only numbers with their country code
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so LC_ALL is back to unset before the next case.
    ScopedEnv env("LC_ALL", c.lc_all);
    const auto j = detect::detect(text);
    tk::Json texts = tk::Json::array();
    for (const auto& f : j["found"]) texts.push_back(f["text"]);
    EXPECT_EQ(texts.dump(), c.found) << c.lc_all;
  }
}

TEST_F(DetectLinux, LinksInTheirAbsoluteForm) {
  struct Case {
    std::string text;
    // The text stays as written, while the URL gets a scheme, a lower-case host and
    // percent-encoding. A closing bracket belongs to the link only if it was opened inside it:
    // "x_(y)" keeps its own, "b=1)." loses it. The one raw string with the delimiter j needs it
    // because its content contains )".
    const char* found;  // [[text, url], ...]
  } cases[] = {
      {"Voir https://Example.com/a?b=1). Merci", R"([["https://Example.com/a?b=1","https://example.com/a?b=1"]])"},
      {"(see www.example.org, or HTTP://example.net/x_(y))",
       R"j([["www.example.org","http://www.example.org/"],["HTTP://example.net/x_(y)","http://example.net/x_(y)"]])j"},
      {"Écrire à jean.dupont@example.fr.", R"([["jean.dupont@example.fr","mailto:jean.dupont@example.fr"]])"},
      {"请访问https://example.com/页。谢谢", R"([["https://example.com/页","https://example.com/%E9%A1%B5"]])"},
      {"www. and www.example and xhttp://a.com and https:// and a@b", "[]"},
      {"https://example.com/call/+14155550132",
       R"([["https://example.com/call/+14155550132","https://example.com/call/+14155550132"]])"},
  };
  for (const auto& c : cases) {
    const auto j = detect::detect(c.text);
    tk::Json pairs = tk::Json::array();
    for (const auto& f : j["found"]) {
      // Also guards the last case: the digits in the link's path must not come back as a phone
      // number.
      EXPECT_EQ(f["kind"], "link") << c.text;
      pairs.push_back({f["text"], f["url"]});
    }
    EXPECT_EQ(pairs.dump(), c.found) << c.text;
  }
}

TEST_F(DetectLinux, NothingPastThe4000thCharacter) {
  const std::string text = repeat("mot ", 1000) + "+1 415-555-0132 " + repeat("y", 5984);
  EXPECT_EQ(detect::detect(text)["found"].dump(), "[]");
  // 996 words of four characters take 3,984, and the number's 15 bring that to 3,999, so it still
  // fits in the prefix.
  EXPECT_EQ(detect::detect(repeat("mot ", 996) + "+1 415-555-0132")["found"].size(), 1u);
}

TEST_F(DetectLinux, SevenNumbersGiveTheFirstSix) {
  std::string text;
  for (int i = 1; i <= 7; ++i) text += "+1 415-555-010" + std::to_string(i) + "\n";
  const auto j = detect::detect(text);
  ASSERT_EQ(j["found"].size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(j["found"][i]["number"], "+1 415-555-010" + std::to_string(i + 1));
}

TEST_F(DetectLinux, SafeFromSeveralThreadsAtOnce) {
  const std::string text =
      "Appelez le +33 1 42 68 53 00 ou voyez https://example.fr/contact avant demain, "
      "nous serons au bureau toute la matinée pour en parler avec vous.";
  // The result from a single thread is the yardstick. It is checked in full first, so that four
  // equally wrong answers cannot pass.
  const std::string alone = detect::detect(text).dump();
  ASSERT_EQ(alone, R"({"found":[{"kind":"phone","text":"+33 1 42 68 53 00","number":"+33 1 42 68 53 00"},)"
                   R"({"kind":"link","text":"https://example.fr/contact","url":"https://example.fr/contact"}],)"
                   R"("language":"fr"})");
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // to its own string. The strings are read only after the joins.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) r = detect::detect(text).dump();
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

TEST_F(DetectLinux, TheLanguageAsTheSystemTagsIt) {
  // Chinese is told apart by script, and Norwegian comes back as "nb". Text that is too short or
  // has no letters gives null, not a guess.
  struct Case {
    std::string text;
    const char* language;
  } cases[] = {
      {"Le chat dort sur le canapé pendant que la pluie tombe doucement sur la ville. Nous irons au "
       "marché demain matin pour acheter des légumes frais et du pain.",
       "\"fr\""},
      {"这是一个简单的中文句子，用来测试语言检测。我们今天去公园散步。", "\"zh-Hans\""},
      {"這是一個簡單的中文句子，用來測試語言檢測。我們今天去公園散步。", "\"zh-Hant\""},
      {"שלום לכולם, זהו משפט בעברית כדי לבדוק את זיהוי השפה של הספרייה.", "\"he\""},
      {"Dette er en norsk setning for å teste språkgjenkjenning i biblioteket vårt i dag.", "\"nb\""},
      // A control character does not make the rest unreadable.
      {"The weather\x01 today is lovely and we are going to walk along the river after lunch.", "\"en\""},
      {"ok", "null"},
      {"12345 6789", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect::detect(c.text)["language"].dump(), c.language) << c.text;
}

}  // namespace
