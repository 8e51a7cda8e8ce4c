// Reading a page's payload: the value, the marks of repeated keys beside it,
// and the refusal of nesting no page needs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support.h"
#include "toolkit/cmd/args.h"
#include "toolkit/command.h"

using testing_support::repeat;
namespace {

using tk::Json;
using Marks = std::map<std::string, std::string>;

TEST(Payload, NestingPastTheCapIsRefused) {
  // Opens an object that repeats "a" and stops where the second value belongs, so copies can be
  // chained, each one level deeper.
  const std::string chain = R"({"a":0,"a":)";
  const struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      // A key repeated at every level: 480 KB.
      {"repeated keys", repeat(chain, 40000) + "0" + std::string(40000, '}')},
      {"4 MB of arrays", std::string(4 << 20, '[') + std::string(4 << 20, ']')},
      {"4 MB of arrays, never closed", std::string(4 << 20, '[')},
      {"one past the cap", std::string(tk::kMaxPayloadDepth + 1, '[') + std::string(tk::kMaxPayloadDepth + 1, ']')},
      {"one past the cap, objects and arrays",
       repeat(R"({"x":[)", tk::kMaxPayloadDepth / 2) + "{}" + repeat("]}", tk::kMaxPayloadDepth / 2)},
  };
  // The unclosed arrays must get the depth error too and not a syntax error, so the cap has to act
  // while the text is being read and not after it. In the mixed case 256 pairs make 512 levels,
  // and the inner "{}" is the 513th.
  for (const auto& c : cases) {
    auto parsed = tk::parse_payload(c.text);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_EQ(parsed.error(), tk::kTooDeep) << c.what;
  }
  EXPECT_EQ(tk::kTooDeep, "it nests deeper than 512 levels");

  // At the cap itself, the value and its marks are whole.
  const size_t depth = tk::kMaxPayloadDepth;
  // The innermost object is a level of its own, so 511 links and that object make exactly 512.
  // Each level repeats "a", hence one mark per level.
  auto parsed = tk::parse_payload(repeat(chain, depth - 1) + R"({"a":0,"a":1})" + std::string(depth - 1, '}'));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Marks marks = parsed.value().repeated.by_pointer();
  ASSERT_EQ(marks.size(), depth);
  std::string pointer;
  const Json* value = &parsed.value().value;
  // Walks value and pointer down together: "" at level 0, "/a" at level 1, "/a/a" at level 2. Each
  // object has one member, as its two "a" keys became one.
  for (size_t level = 0; level < depth; ++level, pointer += "/a") {
    EXPECT_EQ(marks.at(pointer), "a") << level;
    ASSERT_TRUE(value->is_object() && value->size() == 1) << level;
    value = &value->at("a");
  }
  EXPECT_EQ(*value, 1);
}

TEST(Payload, WideRepeatedKeysArePlacedByPointer) {
  // Many marked objects under one long key, whose pointer a flat list would
  // repeat once per mark.
  const std::string key = "k/~" + std::string(4096, 'x');
  // The same key as a JSON pointer writes it: "~" becomes "~0" and "/" becomes "~1".
  const std::string escaped = "k~1~0" + std::string(4096, 'x');
  const size_t count = 5000;
  std::string text = R"({"plain":{"b":1},")" + key + R"(":[)";
  // Objects at odd indexes repeat "a" and those at even indexes do not, which gives 2500 marks.
  // The trailing comma leads on to the closing element at index 5000.
  for (size_t i = 0; i < count; ++i) text += i % 2 ? R"({"a":0,"b":1,"a":2},)" : R"({"a":0},)";
  text += R"({"c":[{"d":1,"e":2,"d":3,"e":4}]}]})";
  auto parsed = tk::parse_payload(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();

  Marks expected;
  for (size_t i = 1; i < count; i += 2) expected.emplace("/" + escaped + "/" + std::to_string(i), "a");
  // That object repeats both "d" and "e", but a mark names one key: the one whose repetition is
  // read first.
  expected.emplace("/" + escaped + "/" + std::to_string(count) + "/c/0", "d");
  EXPECT_EQ(parsed.value().repeated.by_pointer(), expected);

  // The same marks, walked by place, by pointer and below a pointer.
  const auto& repeated = parsed.value().repeated;
  EXPECT_EQ(repeated.top().key(), nullptr);
  EXPECT_EQ(repeated.top().child("plain").key(), nullptr);
  // child takes the key as it stands in the text, while at and under take an escaped pointer. That
  // is why the unescaped key below finds nothing: its slash splits it into two steps.
  ASSERT_NE(repeated.top().child(key).child(size_t{3}).key(), nullptr);
  EXPECT_EQ(*repeated.top().child(key).child(size_t{3}).key(), "a");
  EXPECT_EQ(repeated.top().child(key).child(size_t{4}).key(), nullptr);
  ASSERT_NE(repeated.at("/" + escaped + "/5").key(), nullptr);
  EXPECT_EQ(repeated.at("/" + key + "/5").key(), nullptr);
  const std::string last = "/" + escaped + "/" + std::to_string(count);
  // Pointers in the result are relative to the one given, so a mark on the very object asked for
  // ends up under "".
  EXPECT_EQ(repeated.under(last).by_pointer(), (Marks{{"/c/0", "d"}}));
  // Calls under on a temporary copy, which leaves the original whole for the checks that follow.
  EXPECT_EQ(tk::RepeatedKeys(repeated).under(last).by_pointer(), (Marks{{"/c/0", "d"}}));
  EXPECT_EQ(tk::RepeatedKeys(repeated).under(last + "/c/0").by_pointer(), (Marks{{"", "d"}}));
  EXPECT_EQ(tk::RepeatedKeys(repeated).under("/plain").by_pointer(), Marks{});

  // Each repeated key keeps its first place and its last value.
  const Json& list = parsed.value().value.at(key);
  ASSERT_EQ(list.size(), count + 1);
  EXPECT_EQ(list[1].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(list[count].dump(), R"({"c":[{"d":3,"e":4}]})");
}

// In the first case the repeated "b" belonged to a value that was then replaced, so its mark must
// go and just the outer "a" remains. The last case has a key that begins with a zero character,
// which must pass as plain data and not be taken for a mark.
TEST(Payload, AValueAKeyReplacedTakesItsMarksAlong) {
  const struct Case {
    const char* text;
    const char* value;
    Marks marks;
  } cases[] = {
      {R"({"a":{"b":1,"b":2},"a":{"c":1}})", R"({"a":{"c":1}})", {{"", "a"}}},
      {R"({"a":[{"b":1,"b":2}],"a":[{"b":3}],"z":0})", R"({"a":[{"b":3}],"z":0})", {{"", "a"}}},
      {R"({"a":{"b":1},"a":{"c":1,"c":2}})", R"({"a":{"c":2}})", {{"", "a"}, {"/a", "c"}}},
      {R"({"a":1,"b":2,"b":3,"a":4})", R"({"a":4,"b":3})", {{"", "b"}}},
      {R"([{"\u0000duplicate":"a"}])", R"([{"\u0000duplicate":"a"}])", {}},
  };
  for (const auto& c : cases) {
    auto parsed = tk::parse_payload(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value().value.dump(), c.value) << c.text;
    EXPECT_EQ(parsed.value().repeated.by_pointer(), c.marks) << c.text;
  }
}

TEST(Payload, ManyKeysKeepTheirOrder) {
  std::string text = "{";
  const size_t count = 20000;
  // Writes the keys from k19999 down to k0, so a reader that sorted them would be noticed.
  for (size_t i = count; i-- > 0;) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k7":"last"})";
  auto parsed = tk::parse_payload(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Json& value = parsed.value().value;
  ASSERT_EQ(value.size(), count);
  size_t expected = count;
  for (const auto& [key, member] : value.items()) {
    // Lowered before use, so the first member is expected to be k19999. The repeated k7 stays in
    // its old place but holds the value written at the end.
    --expected;
    ASSERT_EQ(key, "k" + std::to_string(expected));
    if (expected == 7) {
      EXPECT_EQ(member, "last");
    } else {
      EXPECT_EQ(member, expected);
    }
  }
  EXPECT_EQ(parsed.value().repeated.by_pointer(), (Marks{{"", "k7"}}));
}

// The error must be word for word what Json::parse throws for the same text. "1e400" is correct
// grammar but too large for a double, so the base exception is caught.
TEST(Payload, MalformedTextGetsTheReadersDescription) {
  for (const char* text : {"", "{", "[1,]", R"({"a" 1})", "{\"a\":\"\xff\"}", "1e400", "[1] x", "nul"}) {
    auto parsed = tk::parse_payload(text);
    ASSERT_FALSE(parsed.ok()) << text;
    std::string thrown;
    try {
      const Json parsed_whole = Json::parse(text);
      ADD_FAILURE() << "parsed: " << parsed_whole.dump();
    } catch (const Json::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(parsed.error(), thrown) << text;
  }
}

TEST(Payload, ARecordRefusesTheFieldItsObjectRepeated) {
  // The repeated-key check reaches records inside lists through the marks.
  static constexpr tk::cmd::Field fields[] = {{"x", &tk::cmd::types::f64}, {"y", &tk::cmd::types::f64}};
  // Types refer to their fields and element type by pointer, and constexpr pointers need targets
  // with static storage.
  static constexpr tk::cmd::Type point{tk::cmd::Tag::Record, nullptr, "Point", fields, 2};
  static constexpr tk::cmd::Type points{tk::cmd::Tag::List, &point};
  const struct Case {
    const char* text;
    const char* answer;
  } cases[] = {
      {R"({"p":[{"x":1,"y":2},{"x":1,"y":2,"x":3}]})", "duplicate field `x`"},
      {R"({"p":[{"x":1,"y":2,"z":1,"z":2}]})", R"([{"x":1.0,"y":2.0}])"},
      {R"({"p":[{"x":1,"y":2}],"p":[{"x":5,"y":6}]})", R"([{"x":5.0,"y":6.0}])"},
  };
  // A repeated key matters only if the record has a field of that name: "x" is refused, while the
  // unknown "z" is dropped. A repeated "p" lies above the list, so its last value is decoded as
  // usual.
  for (const auto& c : cases) {
    auto parsed = tk::parse_payload(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    const auto& payload = parsed.value();
    // The value and the marks must start from the same place, here "p", for the marks to match the
    // objects inside the list.
    auto decoded = tk::cmd::decode(points, &payload.value.at("p"), payload.repeated.top().child("p"));
    EXPECT_EQ(decoded.ok() ? decoded.value().dump() : decoded.error(), c.answer) << c.text;
  }
}

}  // namespace
