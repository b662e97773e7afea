/*
 * Sets or unsets the environment variables that decide the data folders and compares the resulting
 * paths, then looks for the test binary in the executable's folder.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace kel::platform {
namespace {

TEST(DataDir, FollowsAppDataWhenSet) {
  testing::EnvGuard env;
  env.set("APPDATA", "/tmp/appdata-x");
  EXPECT_EQ(data_dir(), "/tmp/appdata-x/kelVORANT");
}

TEST(DataDir, WithoutAppDataUsesXdgConfigNeverTheCurrentFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // A relative XDG_CONFIG_HOME is passed over for HOME: joined as it stands, it would make the
  // data folder depend on where the program was started.
  const Case cases[] = {
      {"/xdg/conf", "/home/u", "/xdg/conf/kelVORANT"},
      {nullptr, "/home/u", "/home/u/.config/kelVORANT"},
      {"relative/ignored", "/home/u", "/home/u/.config/kelVORANT"},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    env.unset("APPDATA");
    // The null row unsets the variable explicitly, since a value inherited from the session
    // running the tests would decide the result.
    if (c.xdg) env.set("XDG_CONFIG_HOME", c.xdg); else env.unset("XDG_CONFIG_HOME");
    env.set("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_TRUE(data_dir().is_absolute());
  }
}

TEST(LocalDataDir, FollowsLocalAppDataElseXdgCache) {
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", "/tmp/local-x");
  EXPECT_EQ(local_data_dir(), "/tmp/local-x/kelVORANT");
  env.unset("LOCALAPPDATA");
  env.unset("XDG_CACHE_HOME");
  env.set("HOME", "/home/u");
  EXPECT_EQ(local_data_dir(), "/home/u/.cache/kelVORANT");
}

TEST(ExecutableDir, IsTheTestBinarysFolder) {
  auto dir = executable_dir();
  ASSERT_FALSE(dir.empty());
  // Tied to the binary's name: renaming the test target means changing it here too.
  EXPECT_TRUE(std::filesystem::exists(dir / "platform_tests"));
}

}  // namespace
}  // namespace kel::platform
