/*
 * Checks that folders are opened, made and changed strictly below a given root, without following
 * symlinks. Tables of cases run through expect_opens, which takes the function under test as a
 * callback, so opening by path, opening from a held folder and making a folder are held to the
 * same rules. Cases in a table share one directory tree and run in order, so a later row may
 * depend on what an earlier one made. The last tests cover renaming and hard links inside an open
 * folder, and the reading of mount points from fstab text.
 */
#include "platform/folder_beneath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/volumes.h"
#include "support/temp_dir.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;
using kel::testing::TempDir;

TEST(FolderBeneath, NamesBelowTheRoot) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_below("/d", "/d/a/b"), (Names{"a", "b"}));
  // A trailing or doubled slash adds no empty name, and a backslash is an ordinary character, so
  // this is one name and not two.
  EXPECT_EQ(names_below("/d/", "/d//a\\b"), (Names{"a\\b"}));
  // The root itself gives an empty list, which is different from the missing value for a path
  // outside it.
  EXPECT_EQ(names_below("/d", "/d"), Names{});
  // Whole names are compared: /dx starts with the same characters as /d but does not lie below it.
  EXPECT_EQ(names_below("/d", "/dx/a"), std::nullopt);
  // A path with dot-dot is refused outright rather than resolved.
  EXPECT_EQ(names_below("/d", "/d/../x"), std::nullopt);
  // A relative root gives no answer, even though the names look alike.
  EXPECT_EQ(names_below("d", "/d/a"), std::nullopt);
}

// A folder is reached one name at a time: a link or a name that leaves is refused, missing
// folders are made only when asked, and nothing is made outside the root.
struct OpenCase {
  std::vector<std::string> below;
  bool create;
  std::errc error;  // {} for success
};

// Each case through `open`: the error it expects, and an open folder exactly on success.
void expect_opens(const std::vector<OpenCase>& cases,
                  const std::function<std::error_code(const OpenCase&, OpenFolder&)>& open) {
  for (const auto& c : cases) {
    OpenFolder folder;
    const std::error_code ec = open(c, folder);
    std::string what;
    // Joins the names for the failure message, so {"pre", "link2"} reads pre|link2| and an empty
    // name still shows as a bare bar.
    for (auto& n : c.below) what += n + "|";
    if (c.error == std::errc{}) {
      EXPECT_FALSE(ec) << what << " " << ec.message();
    } else {
      EXPECT_EQ(ec, c.error) << what << " " << ec.message();
    }
    // The folder must be open exactly when there was no error, so a refused call may not hand back
    // a parent it had reached on the way.
    EXPECT_EQ(folder.is_open(), !ec) << what;
  }
}

TEST(FolderBeneath, OpensWithoutFollowingLinks) {
  TempDir dir;
  const auto root = dir.mkdir("root");
  const auto outside = dir.mkdir("outside");
  fs::create_directory_symlink(outside, root / "link");
  dir.write("root/file", "f");
  dir.write("root/pre/file", "f");
  fs::create_directory_symlink(outside, root / "pre/link2");
  fs::create_directories(root / "pre/deeper/deepest");
  // This link leads to root/pre, which is inside the root. It is refused all the same, because the
  // rule is against links as such and not only against those that leave.
  fs::create_directory_symlink("..", root / "pre/deeper/up");
  // The order matters at the start: new/deeper must be reported missing before the next row
  // creates it. In the rows after that, create set to true does not soften a refusal, and a name
  // that is empty, dot-dot or contains a slash is invalid wherever it stands.
  const std::vector<OpenCase> cases = {
      {{}, false, {}},
      {{"new", "deeper"}, false, std::errc::no_such_file_or_directory},
      {{"new", "deeper"}, true, {}},
      {{"link"}, false, std::errc::too_many_symbolic_link_levels},
      {{"link", "x"}, true, std::errc::too_many_symbolic_link_levels},
      {{"pre", "deeper", "deepest"}, false, {}},
      {{"pre", "link2", "x"}, false, std::errc::too_many_symbolic_link_levels},
      {{"pre", "link2"}, true, std::errc::too_many_symbolic_link_levels},
      {{"pre", "deeper", "up"}, false, std::errc::too_many_symbolic_link_levels},
      {{"pre", "deeper", "up", "pre"}, false, std::errc::too_many_symbolic_link_levels},
      {{"pre", "file", "x"}, true, std::errc::not_a_directory},
      {{"pre", "file"}, false, std::errc::not_a_directory},
      {{"pre", "..", "pre"}, false, std::errc::invalid_argument},
      {{"pre", "", "deeper"}, false, std::errc::invalid_argument},
      {{"file"}, true, std::errc::not_a_directory},
      {{".."}, true, std::errc::invalid_argument},
      {{"a/b"}, true, std::errc::invalid_argument},
      {{""}, true, std::errc::invalid_argument},
  };
  expect_opens(cases, [&](const OpenCase& c, OpenFolder& folder) {
    return open_folder_beneath(root, c.below, c.create, folder);
  });
  EXPECT_TRUE(fs::is_directory(root / "new/deeper"));
  // The rows that went through a link with create set would have made x here if the link had been
  // followed.
  EXPECT_TRUE(fs::is_empty(outside));
}

// From a root held open: the same refusals, and the root itself comes back as a descriptor of
// its own that outlives the caller's.
TEST(FolderBeneath, OpensBelowARootHeldOpen) {
  TempDir dir;
  const auto root = dir.mkdir("root");
  const auto outside = dir.mkdir("outside");
  fs::create_directory_symlink(outside, root / "link");
  dir.write("root/file", "f");
  OpenFolder held;
  ASSERT_FALSE(open_folder_beneath(root, {}, false, held));
  // The first three rows build on each other: a/b is missing, then made, then opened without
  // create.
  const std::vector<OpenCase> cases = {
      {{"a", "b"}, false, std::errc::no_such_file_or_directory},
      {{"a", "b"}, true, {}},
      {{"a", "b"}, false, {}},
      {{"link", "x"}, true, std::errc::too_many_symbolic_link_levels},
      {{"file", "x"}, true, std::errc::not_a_directory},
      {{"a", ".."}, false, std::errc::invalid_argument},
  };
  expect_opens(cases, [&](const OpenCase& c, OpenFolder& folder) {
    return open_folder_beneath(held, c.below, c.create, folder);
  });
  EXPECT_TRUE(fs::is_empty(outside));
  OpenFolder again;
  ASSERT_FALSE(open_folder_beneath(held, {}, false, again));
  // A separate descriptor is needed, as sharing the number would let one owner close the folder
  // under the other.
  EXPECT_NE(again.fd(), held.fd());
  held = OpenFolder();
  // The lookup works although the first holder was emptied on the line above.
  EXPECT_TRUE(entry_info_at(again, "file").has_value());
}

// Making a folder believed absent: the same refusals as opening, a folder found standing there
// after all is opened as it is, and nothing is made through a link.
TEST(FolderBeneath, MakesAFolderBelievedAbsent) {
  TempDir dir;
  const auto root = dir.mkdir("root");
  const auto outside = dir.mkdir("outside");
  fs::create_directory_symlink(outside, root / "link");
  dir.write("root/file", "f");
  dir.write("root/there/kept", "k");
  OpenFolder held;
  ASSERT_FALSE(open_folder_beneath(root, {}, false, held));
  const std::vector<OpenCase> cases = {
      {{"new"}, true, {}},
      {{"a", "b", "c"}, true, {}},
      {{"a", "b", "c"}, true, {}},  // made a moment ago: opened
      {{"there"}, true, {}},
      {{"link"}, true, std::errc::too_many_symbolic_link_levels},
      {{"link", "x"}, true, std::errc::too_many_symbolic_link_levels},
      {{"file"}, true, std::errc::not_a_directory},
      {{"file", "x"}, true, std::errc::not_a_directory},
      {{"a", ".."}, true, std::errc::invalid_argument},
      {{"..", "x"}, true, std::errc::invalid_argument},
      {{"a/b"}, true, std::errc::invalid_argument},
  };
  expect_opens(cases, [&](const OpenCase& c, OpenFolder& folder) {
    // The create flag in the cases is not used here, since this function makes folders by its
    // nature.
    return make_folder_beneath(held, c.below, folder);
  });
  EXPECT_TRUE(fs::is_directory(root / "new"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_TRUE(fs::exists(root / "there/kept"));
  EXPECT_TRUE(fs::is_empty(outside));
  OpenFolder made;
  ASSERT_FALSE(make_folder_beneath(held, std::vector<std::string>{"there"}, made));
  // Finding the kept file shows that the existing folder was opened, not replaced by an empty one.
  EXPECT_TRUE(entry_info_at(made, "kept").has_value());
}

TEST(FolderBeneath, RenamesNeverReplaceUnlessAsked) {
  TempDir dir;
  const auto root = dir.mkdir("r");
  dir.write("r/a", "a");
  dir.write("r/b", "b");
  OpenFolder folder;
  ASSERT_FALSE(open_folder_beneath(root, {}, false, folder));
  // Last argument false means the name must be free; b still holds its own content after this and
  // after the refused hard link.
  EXPECT_EQ(rename_at(folder, "a", "b", false), std::errc::file_exists);
  EXPECT_EQ(hard_link_at(folder, "a", "b"), std::errc::file_exists);
  EXPECT_FALSE(hard_link_at(folder, "a", "c"));
  // Replaces b with a's file. That file already has the second name c, so afterwards both b and c
  // read a, while the old content of b is gone.
  EXPECT_FALSE(rename_at(folder, "a", "b", true));
  EXPECT_EQ(kel::testing::read_file(root / "b"), "a");
  EXPECT_EQ(kel::testing::read_file(root / "c"), "a");
  auto info = entry_info_at(folder, "c");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, EntryKind::file);
}

TEST(Volumes, FstabMountPoints) {
  const std::string text =
      "# comment\n"
      "UUID=1 / ext4 defaults 0 1\n"
      "\n"
      "/dev/sdb1\t/mnt/back\\040up  ext4 noauto 0 2\n"
      "/swapfile none swap sw 0 0\n"
      "  LABEL=x /media/usb vfat user,noauto 0 0";
  // Comments, blank lines and the swap entry, whose mount point is none, are left out. Entries
  // marked noauto stay in. The escape \040 stands for a space, giving /mnt/back up, and fields may
  // be split by tabs or follow leading spaces. The last line counts even without a newline.
  EXPECT_EQ(parse_fstab_mount_points(text),
            (std::vector<std::string>{"/", "/mnt/back up", "/media/usb"}));
}

}  // namespace
}  // namespace kel::platform
