/*
 * Checks how a path sent by a client becomes a tag and a path relative to the shared folder, and
 * what each tag permits. A request target is percent-decoded first, then resolved against the
 * opened root, and only then used through path_exists() or an operation on the root. The tests run
 * on a real tree with links, because whether a path escapes depends on what is on disk.
 */
#include "server_core/shared_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kel::server {
namespace {

namespace fs = std::filesystem;

// share/ holds photos/2024/a.jpg, a link "in" to photos, a link "out" to ../outside, an absolute
// link "abs_in" to share/photos, and "a\b" and "p+q" as plain names. outside/ holds secret.txt.
class SharedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("share/photos/2024/a.jpg", "jpeg");
    dir_.write("share/a\\b", "backslash");
    dir_.write("share/p+q", "plus");
    dir_.write("outside/secret.txt", "secret");
    // The target of a relative link is read from the folder that holds the link, so this one means
    // share/photos.
    fs::create_directory_symlink("photos", dir_ / "share/in");
    fs::create_directory_symlink("../outside", dir_ / "share/out");
    fs::create_directory_symlink(dir_ / "share/photos", dir_ / "share/abs_in");
    std::string error;
    root_ = platform::ConfinedRoot::open(dir_ / "share", error);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // root_ without a check.
    ASSERT_TRUE(root_) << error;
  }

  // Declared before root_, so the root is closed before the temporary folder goes.
  testing::TempDir dir_;
  std::unique_ptr<platform::ConfinedRoot> root_;
};

TEST_F(SharedPathTest, ResolvesClientPaths) {
  const std::string root = (dir_ / "share").string();
  // Differs from the plain path when the temporary folder is itself reached through a link; both
  // spellings must be accepted.
  const std::string canonical = fs::canonical(dir_ / "share").string();
  struct Case {
    // A std::string, because one case holds a NUL byte. Its length is given there as 3, or the
    // literal would end after the a.
    std::string client;
    PathTag tag;
    // Empty for every tag but kInside, so a refused path leaves nothing to act on.
    std::string rel;
  };
  // Empty and "." segments are dropped, while ".." is invalid even where the result would stay
  // inside, as in photos/.. here. Missing names still count as inside, so new files can be made. A
  // backslash is an ordinary character. An absolute link counts as escaped although abs_in points
  // back into the share. In the last case the sibling share2 merely begins with the same text, so
  // its path is not cut at the root and only loses its leading slash.
  const Case cases[] = {
      {"", PathTag::kRoot, ""},
      {"/", PathTag::kRoot, ""},
      {"//", PathTag::kRoot, ""},
      {"/./", PathTag::kRoot, ""},
      {"/photos/2024/a.jpg", PathTag::kInside, "photos/2024/a.jpg"},
      {"photos//2024/./a.jpg", PathTag::kInside, "photos/2024/a.jpg"},
      {"/photos/new.jpg", PathTag::kInside, "photos/new.jpg"},
      {"/missing/deeper/x", PathTag::kInside, "missing/deeper/x"},
      {"../secret.txt", PathTag::kInvalid, ""},
      {"photos/../../x", PathTag::kInvalid, ""},
      {"photos/..", PathTag::kInvalid, ""},
      {std::string("a\0b", 3), PathTag::kInvalid, ""},
      {"a\\b", PathTag::kInside, "a\\b"},
      {"\\", PathTag::kInside, "\\"},
      {"C:\\Windows\\win.ini", PathTag::kInside, "C:\\Windows\\win.ini"},
      {"p+q", PathTag::kInside, "p+q"},
      {"in/2024/a.jpg", PathTag::kInside, "in/2024/a.jpg"},
      {"out/secret.txt", PathTag::kEscaped, ""},
      {"out/new.txt", PathTag::kEscaped, ""},
      {"out", PathTag::kEscaped, ""},
      {"abs_in/2024", PathTag::kEscaped, ""},
      {root + "/photos", PathTag::kInside, "photos"},
      {canonical + "/photos", PathTag::kInside, "photos"},
      {root, PathTag::kRoot, ""},
      {root + "2/photos", PathTag::kInside, root.substr(1) + "2/photos"},
  };
  for (const auto& c : cases) {
    SharedPath p = resolve_request_path(c.client, *root_);
    EXPECT_EQ(p.tag, c.tag) << c.client;
    EXPECT_EQ(p.rel, c.rel) << c.client;
  }
}

TEST_F(SharedPathTest, DecodesTargetsWithoutTurningPlusIntoABlank) {
  EXPECT_EQ(percent_decode_path("/p+q"), "/p+q");
  EXPECT_EQ(percent_decode_path("/a%20b"), "/a b");
  // Incomplete or non-hexadecimal escapes stay as they are.
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
  // A lone 0xFF is not UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(percent_decode_path("/%ff"), "/\xEF\xBF\xBD");
  EXPECT_EQ(resolve_share_path(percent_decode_path("/photos%2F2024"), *root_).rel, "photos/2024");
  EXPECT_EQ(resolve_share_path(percent_decode_path("/a%00b"), *root_).tag, PathTag::kInvalid);
  // Decoding comes before resolving, so encoded dots, slashes and NUL bytes meet the same checks
  // as plain ones.
  EXPECT_EQ(resolve_share_path(percent_decode_path("/%2e%2e/outside"), *root_).tag,
            PathTag::kInvalid);
  EXPECT_EQ(resolve_share_path(percent_decode_path("/a%5Cb"), *root_).rel, "a\\b");
}

TEST_F(SharedPathTest, ExistenceAndTheRightsOfEachTag) {
  EXPECT_TRUE(path_exists(*root_, resolve_share_path("/", *root_)));
  EXPECT_TRUE(path_exists(*root_, resolve_share_path("/in/2024/a.jpg", *root_)));
  // The file exists at the far end of the link, but an escaped path is reported as missing.
  EXPECT_FALSE(path_exists(*root_, resolve_share_path("/out/secret.txt", *root_)));
  EXPECT_FALSE(path_exists(*root_, resolve_share_path("/../share", *root_)));
  EXPECT_FALSE(path_exists(*root_, resolve_share_path("/nothing", *root_)));

  EXPECT_TRUE(resolve_share_path("/", *root_).readable());
  // The root can be read but not written, which keeps a client from deleting or replacing the
  // share itself.
  EXPECT_FALSE(resolve_share_path("/", *root_).writable());
  EXPECT_FALSE(resolve_share_path("/out", *root_).readable());
  EXPECT_FALSE(resolve_share_path("/..", *root_).writable());
  EXPECT_TRUE(resolve_share_path("/photos", *root_).writable());
}

TEST_F(SharedPathTest, WritersActingOnEveryTableEntryChangeNothingOutside) {
  // What a server's writers do with each path: only inside targets are acted on.
  const char* targets[] = {"/", "/..", "/out", "/out/secret.txt", "/out/new", "/abs_in",
                           "/a%00b", "/in/2024/a.jpg", "/photos/2024", "/a%5Cb", "/p+q"};
  for (const char* t : targets) {
    SharedPath p = resolve_share_path(percent_decode_path(t), *root_);
    // Lets four targets through: /in/2024/a.jpg, /photos/2024, /a%5Cb and /p+q. The first deletes
    // the photo through the inner link, and the second then removes the folder that held it.
    if (!p.writable()) continue;
    (void)root_->remove_tree(p.rel);
  }
  EXPECT_EQ(testing::read_file(dir_ / "outside/secret.txt"), "secret");
  EXPECT_TRUE(fs::exists(dir_ / "share"));
  EXPECT_FALSE(fs::exists(dir_ / "share/photos/2024"));
  EXPECT_FALSE(fs::exists(dir_ / "share/a\\b"));
  // A refused path must not turn into a placeholder name that a writer then creates in the share.
  EXPECT_FALSE(fs::exists(dir_ / "share/__kelvorant_invalid_path__"));
  for (const auto& e : fs::directory_iterator(dir_ / "share"))
    EXPECT_EQ(e.path().filename().string().find("invalid"), std::string::npos);
}

}  // namespace
}  // namespace kel::server
