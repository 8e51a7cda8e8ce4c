#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/url.h"

using velk::url::parse;
using velk::url::Url;

namespace {

struct Href {
  std::string in, href;
};

// Parses `in`, expects `href`, and expects the result to read back unchanged.
void expect_href(const Href& c) {
  const auto r = parse(c.in);
  ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
  EXPECT_EQ(r.value().href(), c.href) << c.in;
  const auto again = parse(r.value().href());
  ASSERT_TRUE(again.ok()) << c.href;
  EXPECT_EQ(again.value().href(), c.href) << c.in;
}

}  // namespace

TEST(Url, SplitsIntoParts) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    std::string in;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::string path;
    std::optional<std::string> query, fragment;
    std::string href;
  } cases[] = {
      {"velkos://signed-in?code=abc&state=xyz", "signed-in", none, "", "code=abc&state=xyz", none,
       "velkos://signed-in?code=abc&state=xyz"},
      // Opaque hosts keep their case; only the scheme is lower-cased.
      {"velkos://Signed-In?code=1", "Signed-In", none, "", "code=1", none, "velkos://Signed-In?code=1"},
      {"VELKOS://talk", "talk", none, "", none, none, "velkos://talk"},
      {"velkos:talk", none, none, "talk", none, none, "velkos:talk"},
      {"velkos://Talk/Path/../x?Q=A#F", "Talk", none, "/x", "Q=A", "F", "velkos://Talk/x?Q=A#F"},
      {"velkos:///path", "", none, "/path", none, none, "velkos:///path"},
      {"velkos://h:0/?#", "h", 0, "/", "", "", "velkos://h:0/?#"},
      {"velkos:/.//x", none, none, "//x", none, none, "velkos:/.//x"},
      {"http://localhost:3000/api?x=1", "localhost", 3000, "/api", "x=1", none, "http://localhost:3000/api?x=1"},
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, "/", none, none, "http://127.0.0.1:8080/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "[::1]", 8080, "/", none, none, "http://[::1]:8080/"},
      {"velkos://[::1]:5/", "[::1]", 5, "/", none, none, "velkos://[::1]:5/"},
      {"mailto:A@B.com?subject=Hi there", none, none, "A@B.com", "subject=Hi%20there", none,
       "mailto:A@B.com?subject=Hi%20there"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", none, none,
       "com.apple.preference.security", "Privacy_Microphone", none,
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"file:///etc/hosts", "", none, "/etc/hosts", none, none, "file:///etc/hosts"},
      {"file://host?x", "host", none, "/", "x", none, "file://host/?x"},
      {"file://localhost/etc", "", none, "/etc", none, none, "file:///etc"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    const Url& u = r.value();
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.query, c.query) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
    expect_href({c.in, c.href});
  }
}

TEST(Url, SpecialSchemesNormaliseHostsAndPorts) {
  const Href cases[] = {
      {"http://LOCALHOST:80/", "http://localhost/"},
      {"https://Example.COM:443/", "https://example.com/"},
      {"https://a.com:0443/", "https://a.com/"},
      {"wss://a:443", "wss://a/"},
      {"ftp://a:21/", "ftp://a/"},
      {"ftp://a:2121/", "ftp://a:2121/"},
      {"http://h%41/", "http://ha/"},
      {"http:\\\\a\\b\\c", "http://a/b/c"},
      {"http:a.com/x", "http://a.com/x"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},    // the longest zero run,
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},  // the first of equals
      {"http://[1::]/", "http://[1::]/"},
      {"http://[ABCD::EF]/", "http://[abcd::ef]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://a@b:c@d/", "http://a%40b:c@d/"},
      {"http://us er:p@ss:w@host/", "http://us%20er:p%40ss%3Aw@host/"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(Url, RemovesDotSegmentsFromHierarchicalPaths) {
  const Href cases[] = {
      {"http://a/b/./c/../d", "http://a/b/d"},
      {"http://a/b/%2e/c/%2E%2e/d", "http://a/b/d"},
      {"http://a/.%2e/x", "http://a/x"},
      {"http://a/b/..", "http://a/"},
      {"http://a/b/.", "http://a/b/"},
      {"http://a/b/../../../c", "http://a/c"},
      {"velkos://h/a/./b/../c", "velkos://h/a/c"},
      {"velkos:/a/../../b", "velkos:/b"},
      {"file:///a/../b", "file:///b"},
      {"velkos:a/../b", "velkos:a/../b"},  // opaque: left alone
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(Url, PercentEncodesEachPartWithItsOwnSet) {
  const Href cases[] = {
      {"http://a/a b/\xC3\xA9?q r=\xC3\xA9&'x'#f g`\xC3\xA9",
       "http://a/a%20b/%C3%A9?q%20r=%C3%A9&%27x%27#f%20g%60%C3%A9"},
      {"velkos://h/\xC3\xA9 x?\xC3\xA9 'x'#\xC3\xA9", "velkos://h/%C3%A9%20x?%C3%A9%20'x'#%C3%A9"},
      {"http://a/{}^|`\"<>", "http://a/%7B%7D%5E|%60%22%3C%3E"},
      {"http://a/?\"<>`#\"<>`", "http://a/?%22%3C%3E`#%22%3C%3E%60"},
      {"http://a/%zz/%41", "http://a/%zz/%41"},  // existing escapes are not touched
      {"velkos://Caf\xC3\xA9/", "velkos://Caf%C3%A9/"},
      {"velkos:\x01"
       "a\x7F"
       "b",
       "velkos:%01a%7Fb"},
      {"data:text/plain,hello world", "data:text/plain,hello world"},
      {"velkos:a  ?c", "velkos:a %20?c"},  // a space right before '?' would be lost on a round trip
      {"http://a/\xFF", "http://a/%EF%BF%BD"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(Url, StripsOuterControlsAndDropsTabsAndNewlines) {
  const Href cases[] = {
      {"  http://a/ ", "http://a/"},
      {"\x01http://a/\x1F", "http://a/"},
      {"ht\ttp://a/\nb", "http://a/b"},
      {"http://a/\tb\r\n", "http://a/b"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(Url, RefusesInvalidUrls) {
  const std::string cases[] = {
      "",
      "no scheme",
      "://a/",
      "1http://a/",
      "http://",
      "http:",
      "http://:80/",
      "http://user@/",
      "http://h:80a/",
      "http://h:65536/",
      "http://h:1:2/",
      "velkos://h:99999999999999999999/",
      "velkos://:80/",
      "velkos://a b/",
      "velkos://a<b/",
      "velkos://a\\b/",
      "velkos://a^b/",
      "http://h%00/",
      "http://h%/",
      "http://h|/",
      "http://1.2.3.4.5/",
      "http://1.256.3.4/",
      "http://4294967296/",
      "http://foo.09/",
      "http://[::1/",
      "http://[::1]x/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1.2.3]/",
      "http://[::1.2.3.04]/",
      "http://[g::1]/",
      "file://h:80/x",
  };
  for (const auto& in : cases) {
    const auto r = parse(in);
    ASSERT_FALSE(r.ok()) << in << " -> " << r.value().href();
    EXPECT_TRUE(r.error().starts_with("invalid URL")) << r.error();
  }
}

TEST(Url, OriginHostPort) {
  EXPECT_EQ(parse("http://localhost:3000/x").value().origin_host_port(), "localhost:3000");
  EXPECT_EQ(parse("https://a.com:443/").value().origin_host_port(), "a.com");
  EXPECT_EQ(parse("http://[::1]:8080/").value().origin_host_port(), "[::1]:8080");
  EXPECT_EQ(parse("mailto:a@b").value().origin_host_port(), "");
}
