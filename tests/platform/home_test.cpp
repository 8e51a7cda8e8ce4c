/*
 * Checks which values of the home setting count as a home folder, and that the app's data and
 * cache folders need one unless the environment names them.
 */
#include <gtest/gtest.h>

#include "env_support.h"
#include "platform/folders.h"
#include "platform/home.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::ScopedHome;

TEST(Home, OnlyAnAbsoluteHomeCounts) {
  const struct {
    std::optional<std::string> home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},         {"", std::nullopt},
      {"relative/home", std::nullopt},      {"~/home", std::nullopt},
      {"/Users/someone", "/Users/someone"}, {"/", "/"},
  };
  for (const auto& c : cases) {
    ScopedHome scoped(c.home);
    EXPECT_EQ(platform::home_dir(), c.expected) << c.home.value_or("(unset)");
  }
}

TEST(Home, FoldersUnderARelativeHomeAreNone) {
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  // With both XDG variables unset the two folders can come only from the home, whatever the
  // caller's environment holds.
  ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  {
    ScopedHome scoped("relative/home");
    EXPECT_EQ(platform::app_data_dir("app.velk.test"), std::nullopt);
    EXPECT_EQ(platform::app_cache_dir("app.velk.test"), std::nullopt);
  }
  // The block above has put the earlier home back before this one is set.
  ScopedHome scoped("/Users/someone");
  EXPECT_EQ(platform::app_data_dir("app.velk.test"), "/Users/someone/.local/share/app.velk.test");
}

}  // namespace
