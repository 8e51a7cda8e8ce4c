// The page bridge's wire format, without a display.
#include <gtest/gtest.h>

#include "toolkit/gtk/bridge.h"

namespace {

using tk::Json;
using tk::bridge::read_request;

// Each case is one complete call text beside the three parts it must be split into. A missing or
// null args reads as an empty object, while an args of another shape is passed on unchanged.
TEST(BridgeWire, ReadsTheCallsABridgeSends) {
  struct Case {
    std::string text;
    std::string name;
    Json payload;
    // nullopt means the call had no bytes key, while an empty string means it had one that decoded
    // to nothing. In the longest case "AAH/" holds the sextets 0, 0, 7 and 63, which are the bytes
    // 00 01 FF.
    std::optional<std::string> bytes;
  } cases[] = {
      {R"({"cmd":"links_take"})", "links_take", Json::object(), std::nullopt},
      {R"({"cmd":"echo","args":null})", "echo", Json::object(), std::nullopt},
      {R"({"cmd":"echo","args":{"a":[1,2],"b":"x"}})", "echo", Json{{"a", {1, 2}}, {"b", "x"}}, std::nullopt},
      // Not an object: the command's decoding refuses it by its keys.
      {R"({"cmd":"echo","args":[1]})", "echo", Json::array({1}), std::nullopt},
      {R"({"cmd":"rec","bytes":"AAH/"})", "rec", Json::object(), std::string("\x00\x01\xff", 3)},
      {R"({"cmd":"rec","bytes":""})", "rec", Json::object(), std::string()},
      {R"({"cmd":"plugin:fs|exists","args":{"path":"/x"},"extra":1})", "plugin:fs|exists", Json{{"path", "/x"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r.value().name, c.name) << c.text;
    EXPECT_EQ(r.value().payload, c.payload) << c.text;
    EXPECT_EQ(r.value().bytes, c.bytes) << c.text;
  }
}

TEST(BridgeWire, RepeatedKeysOfTheArgumentsAreKeptBesideThem) {
  auto r = read_request(R"({"cmd":"echo","args":{"a":1,"a":2,"b":[{"c":1},{"c":2,"c":3}]}})");
  ASSERT_TRUE(r.ok());
  // Each entry maps the JSON pointer of an object to the key repeated in it: the empty pointer is
  // args itself, and /b/1 is the second element of b. In the payload the last value wins, so a
  // becomes 2.
  EXPECT_EQ(r.value().repeated.by_pointer(), (std::map<std::string, std::string>{{"", "a"}, {"/b/1", "c"}}));
  // The value carries no mark a page could forge or pass on.
  EXPECT_EQ(r.value().payload, (Json{{"a", 2}, {"b", Json::array({Json{{"c", 1}}, Json{{"c", 3}}})}}));
}

TEST(BridgeWire, RefusesWhatNoBridgeSends) {
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "\"echo\"",
      "{}",
      R"({"cmd":5})",
      R"({"cmd":null})",
      R"({"cmd":"echo","cmd":"fail"})",
      R"({"cmd":"echo","bytes":"!!"})",
      R"({"cmd":"echo","bytes":"AAH"})",
      R"({"cmd":"echo","bytes":7})",
      R"({"cmd":"echo"} trailing)",
      "{\"cmd\":\"\xff\"}",
  };
  for (const auto& text : cases) {
    auto r = read_request(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().starts_with("the call could not be read: ")) << r.error();
  }
  // The x characters alone fill kMaxCallBytes, so the JSON around them pushes the call over the
  // limit.
  const std::string huge = R"({"cmd":"echo","args":")" + std::string(tk::bridge::kMaxCallBytes, 'x') + "\"}";
  auto r = read_request(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the call could not be read: it is too large");
  // Each round opens an object as the second value of a repeated key, so nesting and repetition
  // grow together. With the outer object that makes 40001 open braces, all closed below, so depth
  // is the only ground for refusal.
  std::string deep = R"({"cmd":"echo","args":)";
  for (int i = 0; i < 40000; ++i) deep += R"({"a":0,"a":)";
  r = read_request(deep + "0" + std::string(40001, '}'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the call could not be read: it nests deeper than 512 levels");
}

TEST(BridgeWire, AnswersAreDataTheBridgeParses) {
  struct Case {
    tk::Answer answer;
    Json expected;
  } cases[] = {
      {tk::Answer(tk::Response(Json{{"a", 1}})), Json{{"ok", true}, {"value", {{"a", 1}}}}},
      {tk::Answer(tk::Response(Json())), Json{{"ok", true}, {"value", nullptr}}},
      {tk::Answer(tk::Response(Json("</script><script>alert(1)</script>"))),
       Json{{"ok", true}, {"value", "</script><script>alert(1)</script>"}}},
      {tk::Answer(tk::Response::raw(std::string("\x00\x01\xff", 3))), Json{{"ok", true}, {"bytes", "AAH/"}}},
      {tk::Answer(velk::Err{"Command x not allowed by ACL"}),
       Json{{"ok", false}, {"error", "Command x not allowed by ACL"}}},
      // Bytes that are not UTF-8 cannot break the answer.
      {tk::Answer(velk::Err{"bad \xff byte"}), Json{{"ok", false}, {"error", "bad \xef\xbf\xbd byte"}}},
  };
  for (const auto& c : cases) {
    const std::string text = tk::bridge::answer_text(c.answer);
    // Comparing parsed values leaves key order and the choice of escapes open.
    EXPECT_EQ(Json::parse(text), c.expected) << text;
  }
}

TEST(BridgeWire, Base64RoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 3 cover each padding case, and the 256-byte string covers each byte value. As 256
  // is 3 * 85 + 1, it also ends in two padding signs.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), all}) {
    const std::string text = tk::bridge::base64_encode(bytes);
    EXPECT_EQ(tk::bridge::base64_decode(text), bytes) << text;
  }
  EXPECT_EQ(tk::bridge::base64_encode("abc"), "YWJj");
  // Only whole groups of four with exact padding decode, and white space is not skipped.
  for (const char* bad : {"Y", "YW=", "YWJj====", "YW Jj", "YWJj\n"})
    EXPECT_FALSE(tk::bridge::base64_decode(bad)) << bad;
}

}  // namespace
