/*
 * Tests which URLs may be opened, how entries of the desktop's user-dirs list are read, and which
 * standard folders result from them. The URL test uses refused addresses only, so running it
 * launches nothing. The folder tests redirect the home and configuration variables to a temporary
 * directory, which keeps the real user's folders out of the results.
 */
#include "tools/desktop_links.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::tools {
namespace {

TEST(DesktopLinks, OnlyExactWebSchemesAreOpened) {
  // The prefix is compared exactly: upper case, a leading space or a single slash is enough for a
  // refusal.
  for (const char* url : {"HTTPS://x", " https://x", "ftp://x", "file:///etc/passwd", "",
                          "javascript:alert(1)", "http:/x"}) {
    auto reply = open_external_url_command(url);
    ASSERT_FALSE(reply.ok()) << url;
    EXPECT_EQ(reply.error(), "Only http:// or https:// URLs can be opened.");
  }
}

TEST(DesktopLinks, UserDirsEntries) {
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
      "XDG_DOCUMENTS_DIR=\"/data/Docs \\\"x\\\"\"\n"
      "XDG_MUSIC_DIR=\"$HOMEX/Musik\"\n";
  // $HOME is replaced only as a whole path component, so $HOMEX gives no folder. "$HOME/" becomes
  // the home folder without its trailing slash, and escaped quotes are unescaped.
  EXPECT_EQ(user_dir_entry(text, "XDG_DESKTOP_DIR", "/home/u"), "/home/u/Schreibtisch");
  EXPECT_EQ(user_dir_entry(text, "XDG_DOWNLOAD_DIR", "/home/u"), "/home/u");
  EXPECT_EQ(user_dir_entry(text, "XDG_DOCUMENTS_DIR", "/home/u"), "/data/Docs \"x\"");
  EXPECT_FALSE(user_dir_entry(text, "XDG_MUSIC_DIR", "/home/u"));
  EXPECT_FALSE(user_dir_entry(text, "XDG_VIDEOS_DIR", "/home/u"));
}

class UserFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // USERPROFILE takes precedence over HOME, so a value inherited from the environment would
    // bypass the temporary home.
    env_.unset("USERPROFILE");
    env_.set("HOME", tmp_.path().string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
  }
  testing::TempDir tmp_;
  testing::EnvGuard env_;
};

TEST_F(UserFoldersTest, LocalizedFoldersAreTakenFromTheDesktopsList) {
  tmp_.mkdir("Schreibtisch");
  tmp_.mkdir("Downloads");  // no entry: the usual name
  tmp_.mkdir("Dokumente");
  tmp_.mkdir("Desktop");  // present but not the desktop's folder
  tmp_.write("config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  auto folders = standard_user_folders();
  ASSERT_TRUE(folders.ok()) << folders.error();
  // The order is fixed: desktop, downloads, documents.
  EXPECT_EQ(folders.value(), (std::vector<std::string>{(tmp_ / "Schreibtisch").string(),
                                                       (tmp_ / "Downloads").string(),
                                                       (tmp_ / "Dokumente").string()}));
}

TEST_F(UserFoldersTest, DisabledAndMissingFoldersAreLeftOut) {
  tmp_.mkdir("Downloads");
  // An entry that resolves to the home folder itself counts as disabled; otherwise the whole home
  // would be offered as the desktop.
  tmp_.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  auto folders = standard_user_folders();
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(folders.value(), (std::vector<std::string>{(tmp_ / "Downloads").string()}));

  std::filesystem::remove(tmp_ / "Downloads");
  auto none = standard_user_folders();
  // Finding no folder is an error, not an empty list.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No standard user folders were found.");

  // HOME is still set here, yet only the folder below the profile is returned.
  env_.set("USERPROFILE", (tmp_ / "profile").string());
  tmp_.mkdir("profile/Documents");
  EXPECT_EQ(standard_user_folders().value(),
            (std::vector<std::string>{(tmp_ / "profile/Documents").string()}));

  env_.unset("USERPROFILE");
  env_.unset("HOME");
  EXPECT_EQ(standard_user_folders().error(), "User home directory was not found.");
}

}  // namespace
}  // namespace kel::tools
