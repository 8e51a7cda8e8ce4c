/*
 * Pins the values the app is configured with, from the window and the updater settings to the
 * version order. The context is built from the page table and the command names, then turned into
 * the toolkit's own form, where the window must keep its settings.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "manifest/config.h"
#include "manifest/pages.h"
#include "program/wire.h"

TEST(Configuration, FixedValues) {
  const auto ctx = manifest::build_context(manifest::page_table(), program::command_table().names());
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Velk");
  EXPECT_EQ(c.version, "0.0.0");
  EXPECT_EQ(c.identifier, manifest::bundle_identifier());
  EXPECT_EQ(c.security.csp.size(), 428u);
  EXPECT_EQ(c.dev_url, "http://localhost:5174/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(ctx.package.name, "Velk");
  EXPECT_EQ(ctx.package.crate_name, "velk-desktop");
  EXPECT_EQ(ctx.package.version.to_string(), "0.0.0");
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 1048576u);

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velk");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 720);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.background_throttling);

  const auto app = manifest::toolkit_context(ctx);
  ASSERT_EQ(app.windows.size(), 1u);
  EXPECT_FALSE(app.windows[0].visible);
  // The page name from the configuration becomes a full address by joining it to the asset origin
  // with a slash.
  EXPECT_EQ(app.windows[0].url, std::string(tk::kAssetOrigin).append("/index.html"));
}

TEST(Configuration, UpdaterSettingsKeepTheirOrderAndKeyForm) {
  const auto ctx = manifest::build_context(manifest::page_table(), program::command_table().names());
  const auto& updater = ctx.config.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, _] : updater.items()) keys.push_back(k);
  // Comparing vectors makes the order of the keys count, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/mac/latest.json"));

  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  ASSERT_GE(sodium_init(), 0);
  // Base64 turns four characters into at most three bytes, so 152 characters give no more than 114
  // and a buffer of the encoded length is enough. It is cut to the decoded length afterwards.
  std::string decoded(pubkey.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), pubkey.data(),
                              pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;
  const auto newline = decoded.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(decoded.substr(newline + 1).starts_with("RWS")) << "an Ed25519 minisign key";
}

// Number parts compare as numbers, so 1.10.0 comes after 1.9.9. A pre-release comes before its
// release, numeric identifiers come before words, and build data does not count.
TEST(SemVer, ParsesAndOrders) {
  using velk::SemVer;
  auto v = [](const char* s) { return SemVer::parse(s).value(); };
  EXPECT_LT(v("0.0.0"), v("0.0.1"));
  EXPECT_LT(v("1.9.9"), v("1.10.0"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_EQ(v("1.0.0+build.5"), v("1.0.0"));
  // Exactly three numbers are required, without leading zeros; that also holds for a numeric
  // pre-release part such as 01.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "-1.2.3", "1.2.3-", "1.2.3-01"}) {
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
  }
}
