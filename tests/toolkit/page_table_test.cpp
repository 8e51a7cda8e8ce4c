/*
 * Checks the embedded page table without a server: finding entries, falling back to the index
 * page, media types, and the script digests added to the content security policy. find_page is the
 * exact search and gives null for an unknown path, while lookup_page builds on the table to answer
 * with a body, a media type and, for HTML pages, a policy. The helpers take titles, digests and
 * script sources out of those answers so that they can be compared with the table itself.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <set>

#include "manifest/config.h"
#include "manifest/pages.h"
#include "toolkit/page_table.h"

using tk::lookup_page;

namespace {

const tk::PageTable& table() { return manifest::page_table(); }
const std::string kPolicy(manifest::kContentSecurityPolicy);

// Gives an empty string when there is no title, so a wrong body shows up as a failed comparison.
std::string title_of(const std::string& html) {
  std::smatch m;
  return std::regex_search(html, m, std::regex("<title>([^<]*)</title>")) ? m[1].str() : "";
}

// Builds a source as a policy writes it, with the single quotes included. The 32 digest bytes
// become 44 base64 characters, and the buffer has one more for the terminating zero.
std::string sha256_source(const std::string& body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof(b64), digest, sizeof(digest), sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::vector<std::string> script_src(const std::string& policy) {
  std::smatch m;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. Without a match the group is empty and so is the list returned.
  EXPECT_TRUE(std::regex_search(policy, m, std::regex("(?:^|; )script-src ([^;]*)")));
  std::vector<std::string> sources;
  std::istringstream in(m[1].str());
  for (std::string s; in >> s;) sources.push_back(s);
  return sources;
}

}  // namespace

TEST(PageTable, EveryEntryIsFoundByItsPath) {
  ASSERT_GT(table().count, 0u);
  for (size_t i = 0; i < table().count; ++i) {
    const auto& e = table().entries[i];
    // Compares addresses, not contents, so two entries with the same path would fail here.
    EXPECT_EQ(tk::find_page(table(), e.path), &e) << e.path;
    EXPECT_EQ(e.path.front(), '/');
  }
  EXPECT_EQ(tk::find_page(table(), "/nope.html"), nullptr);
  EXPECT_EQ(tk::find_page(table(), "index.html"), nullptr);
}

// A path is decoded, loses a trailing slash and may omit ".html": "/notch" and "/notch%2Ehtml"
// both reach the notch page. Whatever still names no entry, including invalid UTF-8 and "..", gets
// the index page.
TEST(PageTable, LookUpFallbacks) {
  const std::string index = lookup_page(table(), "/index.html", kPolicy)->body;
  struct Case {
    const char* requested;
    const char* title;  // of the page answered
  } cases[] = {
      {"/", "VelkOS"},
      {"", "VelkOS"},
      {"/index.html", "VelkOS"},
      {"/settings", "VelkOS"},
      {"/onboarding/", "VelkOS"},
      {"/assets/missing-abcdefgh.js", "VelkOS"},
      {"/notch", "Velk"},
      {"/notch.html", "Velk"},
      {"/notch%2Ehtml", "Velk"},
      {"/entry.html/", "Type to Velk"},
      {"/%FF%FE", "VelkOS"},
      {"/../../etc/passwd", "VelkOS"},
  };
  for (const auto& c : cases) {
    auto page = lookup_page(table(), c.requested, kPolicy);
    ASSERT_TRUE(page) << c.requested;
    EXPECT_EQ(page->mime, "text/html") << c.requested;
    EXPECT_EQ(title_of(page->body), c.title) << c.requested;
    EXPECT_TRUE(page->policy) << c.requested;
  }
}

TEST(PageTable, PagesCarryTitlesBodyClassesAndOneRoot) {
  struct Case {
    const char *path, *title, *body;
  } cases[] = {
      {"/index.html", "VelkOS", "<body>"},
      {"/notch.html", "Velk", "<body class=\"velkos-notch\">"},
      {"/pet.html", "Velk", "<body class=\"velkos-pet\">"},
      {"/entry.html", "Type to Velk", "<body class=\"velkos-entry\">"},
  };
  for (const auto& c : cases) {
    const std::string html = lookup_page(table(), c.path, kPolicy)->body;
    EXPECT_EQ(title_of(html), c.title);
    EXPECT_NE(html.find(c.body), std::string::npos) << c.path;
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos) << c.path;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(html, m, std::regex("<script type=\"module\" crossorigin src=\"(/assets/[^\"]+\\.js)\"")));
    auto script = lookup_page(table(), m[1].str(), kPolicy);
    ASSERT_TRUE(script);
    // A script missing from the table would not give null but the index page, so it is the media
    // type that proves the link leads to a real entry.
    EXPECT_EQ(script->mime, "text/javascript");
    ASSERT_TRUE(std::regex_search(html, m, std::regex("href=\"(/assets/[^\"]+\\.css)\"")));
    EXPECT_EQ(lookup_page(table(), m[1].str(), kPolicy)->mime, "text/css");
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
  }
}

TEST(PageTable, PolicyListsTheDigestOfEveryScript) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::set<std::string> expected;
  for (size_t i = 0; i < table().count; ++i) {
    const std::string path(table().entries[i].path);
    if (!path.ends_with(".js")) continue;
    auto script = lookup_page(table(), path, kPolicy);
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->policy) << "a script gets no policy header";
    expected.insert(sha256_source(script->body));
  }
  // The set holds equal scripts once, so the table's hash count must be free of duplicates as
  // well.
  ASSERT_EQ(expected.size(), table().script_hash_count);

  auto page = lookup_page(table(), "/", kPolicy);
  const auto sources = script_src(*page->policy);
  // Three configured sources plus one per digest. Together with the set comparison below this
  // rules out a digest listed twice, while leaving the order of the digests open.
  ASSERT_EQ(sources.size(), 3 + expected.size());
  EXPECT_EQ(std::vector<std::string>(sources.begin(), sources.begin() + 3),
            (std::vector<std::string>{"'self'", "https:", "blob:"}));
  EXPECT_EQ(std::set<std::string>(sources.begin() + 3, sources.end()), expected);
  // The rest of the policy is untouched.
  EXPECT_NE(page->policy->find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page->policy->find("connect-src ipc: http://ipc.localhost"), std::string::npos);
}

TEST(PageTable, OtherFilesHaveTheirMediaTypeAndNoPolicy) {
  auto icon = lookup_page(table(), "/assets/velk-icon-2751ebbb.png", kPolicy);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  EXPECT_FALSE(icon->policy);
  EXPECT_EQ(icon->body.substr(0, 4), "\x89PNG");
  // The last extension decides, so "/x.js.map" is JSON and not a script. Without an extension the
  // type comes from the first bytes of the content.
  EXPECT_EQ(tk::media_type("/x.woff2", ""), "font/woff2");
  EXPECT_EQ(tk::media_type("/x.js.map", ""), "application/json");
  EXPECT_EQ(tk::media_type("/blob", "\x89PNG\r\n\x1a\n...."), "image/png");
}

TEST(PageTable, ExtendPolicyAddsScriptSrcWhenThePolicyHasNone) {
  const std::string_view hashes[] = {"'sha256-A'"};
  // Holds no entries, just one hash and its count, since extending a policy needs nothing else.
  // The table points to the array, which must outlive it.
  const tk::PageTable t{nullptr, 0, nullptr, 0, 0, hashes, 1};
  // Without a script-src the directive is appended with the hash alone. With one, the hash goes in
  // before its semicolon and the later directives stay as they are.
  EXPECT_EQ(tk::extend_policy("default-src 'self'", t), "default-src 'self'; script-src 'sha256-A'");
  EXPECT_EQ(tk::extend_policy("script-src 'self'; img-src data:", t), "script-src 'self' 'sha256-A'; img-src data:");
}
