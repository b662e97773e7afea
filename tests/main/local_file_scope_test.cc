/*
 * Builds a real folder tree with symlinks under a temporary LOCALAPPDATA and asks a scope made
 * from one pattern which paths it allows.
 */
#include "main/local_file_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::shell {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "png";
}

TEST(LocalFileScope, ServesOnlyRegularFilesInsideTheThumbnailFolders) {
  testing::TempDir tmp;
  fs::path local = tmp.path() / "local";
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", local.string());
  fs::path cache = local / "kelVORANT" / "thumbnails";
  touch(cache / "ab" / "one.png");
  touch(tmp.path() / "outside" / "secret.txt");
  // Both links sit inside the allowed folder but lead outside, so judging the path text alone
  // would let them through.
  fs::create_symlink(tmp.path() / "outside" / "secret.txt", cache / "link.png");
  fs::create_symlink(tmp.path() / "outside", cache / "dirlink");
  // This sibling shares the allowed folder's name as a prefix, which catches a plain string
  // comparison.
  touch(local / "kelVORANT-other" / "x.png");

  auto scope = LocalFileScope::from_patterns({"$LOCALDATA/kelVORANT/**"});
  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {cache / "ab" / "one.png", true},
      {cache / "ab" / ".." / "ab" / "one.png", true},
      {cache / "link.png", false},
      {cache / "dirlink" / "secret.txt", false},
      {cache / ".." / ".." / ".." / "outside" / "secret.txt", false},
      {local / "kelVORANT-other" / "x.png", false},
      {cache / "ab", false},
      {cache / "missing.png", false},
      {"kelVORANT/thumbnails/ab/one.png", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.allow(c.path.string()).has_value(), c.allowed) << c.path;
  }
}

}  // namespace
}  // namespace kel::shell
