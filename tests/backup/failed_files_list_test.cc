/*
 * Checks the CSV list of files a backup could not copy: its exact bytes, its place below APPDATA
 * and its removal when nothing failed. The tests that touch the disk point APPDATA at a temporary
 * folder before the first write, because failed_files_csv_path is derived from it.
 * write_failed_files_csv is the way in for both cases, as an empty list means delete.
 */
#include "backup/failed_files_list.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

fs::path golden(std::string_view name) {
  return fs::path(KEL_TEST_SOURCE_DIR) / "golden" / name;
}

// The items cover what quoting must survive: a comma, double quotes and a line break inside a
// field.
TEST(FailedFilesList, ThreeFailuresMatchTheGoldenFile) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("APPDATA", dir.path().string());
  const std::vector<FailedBackupItem> items = {
      {0, "/src/B.txt", "/dst/B.txt", "copy_error", "No space left on device (os error 28)"},
      {2, "/src/a,\"quoted\".txt", "/dst/a,\"quoted\".txt", "locked",
       "Text file busy (os error 26)"},
      {0, "/src/A.txt", "/dst/A.txt", "copy_error", "line one\nline two"},
  };
  ASSERT_TRUE(write_failed_files_csv(items).ok());
  EXPECT_EQ(failed_files_csv_path(), dir.path() / "kelVORANT" / "kelVORANT_Failed_Files.csv");
  const std::string expected = read_file(golden("failed_files_three.csv"));
  // Without this, an empty golden text would match an empty result and prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read_file(failed_files_csv_path()), expected);
}

TEST(FailedFilesList, QuotingAndOrder) {
  EXPECT_EQ(quote_csv_field("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_csv_field(""), "\"\"");
  EXPECT_EQ(quote_csv_field(" x "), "\" x \"");
  // Sorted by category, then source, as bytes; equal keys keep their order.
  const std::vector<FailedBackupItem> items = {
      {0, "b", "1", "copy_error", "first b"}, {0, "a", "2", "locked", ""},
      {0, "a", "3", "copy_error", ""},        {0, "b", "4", "copy_error", "second b"},
      {0, "B", "5", "copy_error", ""},
  };
  // The text opens with a UTF-8 byte order mark and its lines end in CRLF. Task index 0 is written
  // as 1. Capital B (0x42) sorts before a (0x61), and the two b rows stay in input order, "first
  // b" before "second b".
  EXPECT_EQ(failed_files_csv(items),
            "\xEF\xBB\xBF"
            "Category,Task,Source,Destination,Error\r\n"
            "\"copy_error\",1,\"B\",\"5\",\"\"\r\n"
            "\"copy_error\",1,\"a\",\"3\",\"\"\r\n"
            "\"copy_error\",1,\"b\",\"1\",\"first b\"\r\n"
            "\"copy_error\",1,\"b\",\"4\",\"second b\"\r\n"
            "\"locked\",1,\"a\",\"2\",\"\"\r\n");
}

TEST(FailedFilesList, EmptyListRemovesTheFile) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("APPDATA", dir.path().string());
  EXPECT_TRUE(write_failed_files_csv({}).ok());  // nothing there: fine, and nothing created
  EXPECT_FALSE(fs::exists(dir.path() / "kelVORANT"));
  ASSERT_TRUE(write_failed_files_csv({{0, "s", "d", "copy_error", "e"}}).ok());
  ASSERT_TRUE(fs::exists(failed_files_csv_path()));
  EXPECT_TRUE(write_failed_files_csv({}).ok());
  EXPECT_FALSE(fs::exists(failed_files_csv_path()));
  // Only the file is removed; its folder stays behind, empty.
  EXPECT_EQ(fs::directory_iterator(dir.path() / "kelVORANT"), fs::directory_iterator());

  auto view = view_failed_backup_file_command();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), "No failed backup file list is available.");

  // A folder in the file's place makes the removal fail. The system's error has to reach the
  // caller, and the folder must be left alone.
  fs::create_directories(failed_files_csv_path());
  auto refused = write_failed_files_csv({});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("(os error "), std::string::npos);
  EXPECT_TRUE(fs::is_directory(failed_files_csv_path()));
}

}  // namespace
}  // namespace kel::backup
