/*
 * Checks the text rules that searching rests on: how names and terms fold to a common key, how
 * LIKE characters are escaped, and how a search item gets its derived fields. They are pure
 * functions compared with fixed tables. Stored names and typed terms meet only through the key, so
 * a changed rule also changes which stored keys can be found.
 */
#include "index_store/search_key.h"

#include <gtest/gtest.h>

#include "index_store/records.h"

namespace kel::index_store {
namespace {

TEST(SearchKey, NormalizeTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Folding covers the Vietnamese letters and their tone marks; others are only lower-cased. So È,
  // É and Ê become e but Ë becomes ë, and Ù and Ú become u but Û and Ü keep their marks.
  // Backslashes turn into slashes, so a path typed either way gives one key.
  const Case cases[] = {
      {"Đường", "duong"},
      {"ẢNH.JPG", "anh.jpg"},
      {"Crème Brûlée", "creme brûlee"},  // û is not folded
      {"Über", "über"},
      {"e\u0301", "e"},  // separate combining acute is dropped
      {"Photos\\2024\\A.JPG", "photos/2024/a.jpg"},
      {"", ""},
      {"àáâãÀÁÂÃ", "aaaaaaaa"},
      {"äöüñçÄÖÜÑÇ", "äöüñçäöüñç"},
      {"ÈÉÊËÌÍÎÏ", "eeeëiiîï"},
      {"ÒÓÔÕÖÙÚÛÜÝŸ", "ooooöuuûüyÿ"},
      {"Ăơư ĩũ", "aou iu"},
      {"Tiếng Việt Nam", "tieng viet nam"},
      {"ỳỵỷỹ", "yyyy"},
      {"İstanbul", "istanbul"},  // İ lowers to i + combining dot, which is dropped
      {"Résumé.pdf", "resume.pdf"},
      {"a\xffz", "a\xEF\xBF\xBDz"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_search_key(c.in), c.want) << c.in;
}

TEST(SearchKey, LikeEscapeAndParent) {
  // The backslash is the escape character, so it has to be doubled itself: 50%_a\b becomes
  // 50\%\_a\\b.
  EXPECT_EQ(escape_like_pattern("50%_a\\b"), "50\\%\\_a\\\\b");
  EXPECT_EQ(parent_rel_path("a/b/c"), "a/b");
  // A top-level name has the root as its parent, written as the empty path, and the root is its
  // own parent.
  EXPECT_EQ(parent_rel_path("a"), "");
  EXPECT_EQ(parent_rel_path(""), "");
}

TEST(SearchKey, SearchItemFields) {
  auto file = make_search_item("c.TXT", "A/B/c.TXT", false, 5, 7);
  EXPECT_EQ(file.ext, "txt");
  EXPECT_EQ(file.parentRelPath, "A/B");
  // The normalized parent is a search key, while parentRelPath keeps the case for display and
  // lookups.
  EXPECT_EQ(file.parentRelPathNormalized, "a/b");
  EXPECT_EQ(file.nameLower, "c.txt");
  EXPECT_EQ(file.itemType, "FILE");
  // A folder named ".git" has no extension, although its name contains a dot.
  EXPECT_EQ(make_search_item(".git", ".git", true, 0, 0).ext, "");
  EXPECT_EQ(make_search_item("Report.PDF", "Report.PDF", false, 0, 0).ext, "pdf");
  // nameLower lower-cases without folding
  EXPECT_EQ(make_search_item("ẢNH.JPG", "ẢNH.JPG", false, 0, 0).nameLower, "ảnh.jpg");
}

}  // namespace
}  // namespace kel::index_store
