/*
 * Pins how relative paths from outside are split, cleaned and joined onto a root folder. Both
 * slash kinds separate segments, and empty, "." and ".." segments are dropped. The join also drops
 * drive designators. Fixed tables cover the known spellings, and the last test combines awkward
 * pieces to check the result stays below the root.
 */
#include "shared/rel_path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kel {
namespace {

TEST(RelPathTest, CleanRelPath) {
  struct Case {
    std::string in, out;
  };
  // A ".." is dropped, not resolved against the segment before it: "./x/../y" gives "x/y", where
  // normalising would give "y".
  const std::vector<Case> cases = {
      {"", ""},
      {"/", ""},
      {"\\", ""},
      {"  /  ", ""},
      {"\\a//b\\", "a/b"},
      {"./x/../y", "x/y"},
      {"a/../b", "a/b"},
      {"../../etc/passwd", "etc/passwd"},
      {"/abs/path", "abs/path"},
      {" name with blanks /x", " name with blanks /x"},
      {" ../x", " ../x"},  // a blank then two dots is an ordinary name
      {"...", "..."},
      {"C:/Windows", "C:/Windows"},  // cleaning keeps drive-like names; only the join skips them
  };
  for (const auto& c : cases) EXPECT_EQ(clean_rel_path(c.in), c.out) << "input: " << c.in;
}

TEST(RelPathTest, PlainSegmentsWalker) {
  // The walker keeps its position in segments, so each call moves on by one plain segment until it
  // returns nothing.
  PlainPathSegments segments("a\\\\.//b/ ..");
  std::vector<std::string> got;
  while (auto s = next_plain_path_segment(segments)) got.emplace_back(*s);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", " .."}));
}

TEST(RelPathTest, JoinKeepsSegmentsAndSkipsDotsAndDrives) {
  const std::filesystem::path root = "/srv/backup";
  struct Case {
    std::string rel;
    std::filesystem::path out;
  };
  const std::vector<Case> cases = {
      {"docs/2024\\report.pdf", "/srv/backup/docs/2024/report.pdf"},
      {"", root},
      {"   ", root},
      {"../x", "/srv/backup/x"},
      {"C:/Windows", "/srv/backup/Windows"},
      {"c:", root},
      {"D:\\data\\x", "/srv/backup/data/x"},
      {" a /b", "/srv/backup/ a /b"},
      {"1:/x", "/srv/backup/1:/x"},  // only letters make a drive designator
  };
  for (const auto& c : cases) EXPECT_EQ(to_windows_rel_path(root, c.rel), c.out) << c.rel;
}

// Every mix of hostile pieces joined onto a root stays at or below it.
TEST(RelPathTest, JoinNeverLeavesTheRoot) {
  const std::filesystem::path root = "/srv/share/root";
  const std::vector<std::string> pieces = {
      "..",   ".", "/", "\\",     "C:",  "z:\\", "//",
      "/etc", "x", " ", "..\\..", "../", "~",    "\\\\server\\s"};
  // Each round appends the 14 pieces to every string so far, giving 15, 225 and then 3375 entries.
  // Pieces are glued without a separator, so mixed segments such as "C:x" arise too.
  std::vector<std::string> rels = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const auto& r : rels)
      for (const auto& p : pieces) longer.push_back(r + p);
    rels.insert(rels.end(), longer.begin(), longer.end());
  }
  for (const auto& rel : rels) {
    const auto joined = to_windows_rel_path(root, rel);
    // Compared without normalising, so a ".." that slipped through would show up here.
    const auto below = joined.lexically_relative(root);
    // An empty result means no relative form exists. A path outside the root would begin with
    // "..", as "/etc" gives "../../../etc", and fail in the loop below.
    ASSERT_FALSE(below.empty()) << rel << " gave " << joined;
    if (below == ".") continue;
    for (const auto& part : below) {
      const std::string text = part.string();
      ASSERT_TRUE(text != ".." && text != ".") << rel << " gave " << joined;
      ASSERT_FALSE(text.size() >= 2 && text[1] == ':' && std::isalpha(text[0]))
          << rel << " gave " << joined;
    }
  }
}

}  // namespace
}  // namespace kel
