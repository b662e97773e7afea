/*
 * Checks the naming scheme of version files: building a name from a file name and a stamp,
 * recognising the versions of one file by pattern, and stepping a stamp forward by one second. The
 * functions work on strings alone, so no files are needed.
 */
#include "backup/version_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kel::backup {
namespace {

TEST(VersionNames, SplitAndNameFollowTheLastDot) {
  struct Case {
    std::string name, version;
  };
  // The stamp goes before the last dot, so archive.tar.gz splits into archive.tar and .gz. A name
  // whose only dot comes first, like .gitignore, has no extension and gets the stamp at its end.
  const std::vector<Case> cases = {
      {"report.pdf", "report_2024.03.07_14.05.09.pdf"},
      {"archive.tar.gz", "archive.tar_2024.03.07_14.05.09.gz"},
      {"README", "README_2024.03.07_14.05.09"},
      {".gitignore", ".gitignore_2024.03.07_14.05.09"},
      // Extensions that are not text keep their bytes: two such files never share a version name.
      {"photo.\xff", "photo_2024.03.07_14.05.09.\xff"},
      {"photo.\xfe", "photo_2024.03.07_14.05.09.\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_file_name(c.name, "2024.03.07_14.05.09"), c.version) << c.name;
  }
}

TEST(VersionNames, PatternIsAnchoredAndCaseSensitive) {
  const re2::RE2 pattern(version_name_pattern(split_file_name("report.pdf")));
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(re2::RE2::FullMatch("report_2024.03.07_14.05.09.pdf", pattern));
  EXPECT_FALSE(re2::RE2::FullMatch("Report_2024.03.07_14.05.09.pdf", pattern));
  EXPECT_FALSE(re2::RE2::FullMatch("my_report_2024.03.07_14.05.09.pdf", pattern));
  EXPECT_FALSE(re2::RE2::FullMatch("report_2024.03.07_14.05.09.pdfx", pattern));
  // Characters special to the pattern engine stand for themselves.
  const re2::RE2 odd(version_name_pattern(split_file_name("a+(b).c")));
  // Unescaped, a+ would mean one or more a's and the brackets a group, so this literal name would
  // not match.
  EXPECT_TRUE(re2::RE2::FullMatch("a+(b)_2024.03.07_14.05.09.c", odd));
  EXPECT_FALSE(re2::RE2::FullMatch("aa(b)_2024.03.07_14.05.09.c", odd));

  // PartialMatch finds the stamp anywhere in a name, but a date without a time is not a stamp.
  EXPECT_TRUE(re2::RE2::PartialMatch("notes_2023.01.02_03.04.05_old.txt", version_stamp_regex()));
  EXPECT_FALSE(re2::RE2::PartialMatch("notes_2023.01.02.txt", version_stamp_regex()));
}

TEST(VersionNames, NextStampCarriesTheCalendar) {
  // 2024 is a leap year, so February 28 steps to the 29th there and to March 1 in 2023. Malformed
  // stamps give an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024.03.07_14.05.09", "2024.03.07_14.05.10"},
      {"2024.02.28_23.59.59", "2024.02.29_00.00.00"},
      {"2023.02.28_23.59.59", "2023.03.01_00.00.00"},
      {"2024.12.31_23.59.59", "2025.01.01_00.00.00"},
      {"x", ""},
      {"2024.03.07-14.05.09", ""},
  };
  for (const auto& [stamp, next] : cases) EXPECT_EQ(next_version_stamp(stamp), next) << stamp;
}

}  // namespace
}  // namespace kel::backup
