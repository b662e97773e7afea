#include "shared/exclusion_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/rel_path.h"

namespace kel {
namespace {

TEST(ExclusionMatchTest, BuiltInsInTheirOrder) {
  const auto& p = default_exclusion_patterns();
  ASSERT_EQ(p.size(), 19u);
  EXPECT_EQ(p.front(), "FOUND.nnn");
  EXPECT_EQ(p[13], "kelVORANT_Central.log");
  EXPECT_EQ(p.back(), "Logs");
  EXPECT_EQ(&p, &default_exclusion_patterns());
}

// The file index's test: relative paths, built-ins first, then the profile's patterns.
TEST(ExclusionMatchTest, IndexExclusionTest) {
  struct Case {
    std::string rel;
    std::vector<std::string> user;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"photos/Thumbs.db", {}, true},
      {"photos/THUMBS.DB", {}, true},
      {"photos/thumbs.db.bak", {}, false},  // plain patterns match whole names only
      {"blogs/post.txt", {}, false},
      {"logs/post.txt", {}, true},
      {"a/LOGS", {}, true},
      {"FoundationDocs/a.txt", {}, false},  // only check-disk folders: FOUND. and digits
      {"a/FOUND.000/x.chk", {}, true},
      {"found.12", {}, true},
      {"FOUND.abc/x", {}, false},
      {"FOUND./x", {}, false},
      {"dst/.kelvorant.lock", {}, true},  // a destination's lock file, always
      {".Trash-1000/files/a.txt", {}, true},  // a volume's Trash, always
      {"a/.Trash", {}, true},
      {"a/.Trashcan/x", {}, false},
      {"a/Trash-1000", {}, false},
      {"cache.tmp/x.txt", {}, true},       // *.tmp matches the piece
      {"report.tmpl", {}, false},
      {"~$report.docx", {}, true},
      {".~lock.x.odt#", {}, true},
      {"a/._x", {}, true},
      {"System Volume Information/x", {}, true},
      {"work/projects/old/a.txt", {"Projects\\Old"}, true},
      {"work/projects/older/a.txt", {"Projects\\Old"}, false},
      {"projects/x/old/a.txt", {"Projects/Old"}, false},
      {"work/projects/old/a.txt", {" /projects/old/ "}, true},
      {"a/b.txt", {"   "}, false},
      {"a/b.txt", {"/"}, false},
      {"anything/at/all", {"*"}, true},
      {"", {"*"}, true},
      {"", {}, false},
      {"a/cache", {"*/cache"}, true},       // the whole relative path
      {"a/cache/sub", {"*/cache"}, false},  // neither the whole text, the name nor a piece
      {"Ünïcode/ÄRGER/x", {"ärger"}, true},
      {"a/\xff\xfe/x.txt", {"x.txt"}, true},
      {"a/b\\Logs\\c", {}, false},  // "\" is part of a name, not a separator
      {"a/b\\c", {"b\\c"}, false},    // in a pattern "\" still reads as "/"
      {"a/b/c", {"b\\c"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_path_excluded(c.rel, c.user), c.excluded)
        << "rel: " << c.rel << " user: " << (c.user.empty() ? "" : c.user[0]);
}

// A prepared list judges a file of a folder that was let through exactly as the full test does,
// whether it looks at the name alone or not.
TEST(ExclusionMatchTest, PreparedFileTestAgreesWithTheFullTest) {
  const std::vector<std::string> defaults = default_exclusion_patterns();
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> list = defaults;
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  };
  struct List {
    std::vector<std::string> patterns;
    bool by_name;
  };
  const std::vector<List> lists = {
      {defaults, true},
      {with({"node_modules", "*.LOG", "cache*", "*tmp*", " Build "}), true},
      {with({"a*b"}), false},        // its letters in two runs: may span pieces
      {with({"x?y"}), false},        // "?" may stand for "/"
      {with({"src/gen"}), false},    // a run of components
      {with({"src\\gen*"}), false},  // "\" reads as "/"
      {{}, true},
  };
  // clang-format off
  const std::vector<std::string> folders = {"",          "docs",        "a/b",      "Blogs",
                                            "x",         "src",         "deep/er",  "caf\xC3\xA9",
                                            "bad\xFFname", "we\\ird",  "MyBuild"};
  const std::vector<std::string> names = {
      "a.txt",      "Thumbs.db",   "THUMBS.DB",   "x.tmp",       "X.TMP",      "x.tmp.bak",
      ".tmp",       "._hidden",    "~$doc.docx",  ".~lock.a#",   "Logs",       "logs.txt",
      "FOUND.000",  "found.12",    "FOUND.x",     ".Trash",      ".Trash-1000", ".trashy",
      ".kelvorant.lock", ".KELVORANT.LOCK", "node_modules", "app.log", "cachefile", "mytmpfile",
      "b",          "ab",          "xzy",         "gen",         "build",
      "caf\xC3\xA9", "\xC3\x89T\xC3\xA9", "bad\xFF", "a\\b", "kelVORANT_Central.log",
      "desktop.INI", ".kelvorant-part-7", ".Kelvorant-Upload-x", ".kelvorant-write-test-1",
      ".a.txt.kelvorant.tmp", "tmp",  ".~lock.",     "~$",          "cache",      ".log"};
  // clang-format on
  for (const auto& list : lists) {
    const FileExclusionTest test(list.patterns);
    EXPECT_EQ(test.judges_by_name(), list.by_name) << list.patterns.size();
    for (const auto& folder : folders) {
      if (!folder.empty() && matches_exclusion(folder, list.patterns)) continue;
      for (const auto& name : names) {
        const std::string rel = folder.empty() ? name : folder + "/" + name;
        EXPECT_EQ(test.excludes(rel), matches_exclusion(rel, list.patterns))
            << rel << " with " << list.patterns.size() << " patterns";
      }
    }
  }
}

TEST(ExclusionMatchTest, LowerCasingIsFullUnicode) {
  EXPECT_EQ(exclusion_lower("ABC"), "abc");
  EXPECT_EQ(exclusion_lower("ÉTÉ"), "été");
  EXPECT_EQ(exclusion_lower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
// Lists that follow each other on one thread are each tested as they are, not as the one before.
TEST(ExclusionMatchTest, EachListCountsOnItsOwn) {
  const std::vector<std::string> a = {"Cache"};
  const std::vector<std::string> b = {"Cache", "*.iso"};
  const std::vector<std::string> c = {"cache\\Old"};
  EXPECT_TRUE(matches_exclusion("x/cache/y.txt", a));
  EXPECT_FALSE(matches_exclusion("x/disk.iso", a));
  EXPECT_TRUE(matches_exclusion("x/disk.iso", b));
  EXPECT_FALSE(matches_exclusion("x/disk.iso", a));
  EXPECT_FALSE(matches_exclusion("x/cache/y.txt", c));
  EXPECT_TRUE(matches_exclusion("x/CACHE/old/y.txt", c));
  EXPECT_FALSE(matches_exclusion("x/cache/y.txt", std::vector<std::string>{}));
}

}  // namespace kel
