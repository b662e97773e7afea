/*
 * Clears the indexes of backup tasks against real index databases and legacy JSON files in
 * temporary folders, and checks the returned count, what is left on disk and the central log. The
 * fixture first points APPDATA and the log into a temporary folder; make_root then opens a
 * database for a root and, on request, adds two legacy files. The tests pass task lists built from
 * such roots, or an empty one, and read the log back as text.
 */
#include "backup/clear_task_indexes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "index_store/index_connection.h"
#include "index_store/index_paths.h"
#include "shared/central_log.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::read_file;
using kel::testing::TempDir;

class ClearTaskIndexes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (data_ / "appdata").string());
    set_central_log_folder(data_ / "log");
    fs::create_directories(data_ / "log");
  }
  // The log folder is set through a free function and outlives the fixture object, so it is reset
  // here, before the members and their temporary folders are destroyed.
  void TearDown() override { set_central_log_folder({}); }

  std::string make_root(const std::string& name, bool legacy) {
    auto root = dir_.mkdir(name);
    auto connection = index_store::open_index_database(root.string());
    EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error());
    if (legacy) {
      dir_.write(name + "/.backup_index.json", "{}");
      dir_.write(name + "/.backup_index.json.migrated", "{}");
    }
    return root.string();
  }
  std::string log() const { return read_file(central_log_path()); }

  TempDir data_;
  TempDir dir_;
  kel::testing::EnvGuard env_;
};

TEST_F(ClearTaskIndexes, CountsDatabasesAndLegacyFilesOfEveryRootOnce) {
  const std::string a = make_root("a", true);
  const std::string b = make_root("b", false);
  const std::string c = make_root("c", true);
  const std::vector<BackupPath> tasks = {
      {a, b, true, std::nullopt},
      {b, "  ", false, std::nullopt},  // b again, and a blank destination
      {c, (dir_ / "unplugged/x").string(), true, std::nullopt},
  };
  auto count = clear_task_indexes(tasks);
  ASSERT_TRUE(count.ok()) << count.error();
  // Roots a and c each hold a database and two legacy files, b just a database. Naming b in two
  // tasks does not count it twice, and the blank destination and the missing folder add nothing.
  EXPECT_EQ(*count, 3u + 1u + 3u);
  EXPECT_FALSE(fs::exists(dir_ / "a/.backup_index.json"));
  EXPECT_FALSE(fs::exists(dir_ / "c/.backup_index.json.migrated"));
  // No database of any root is left.
  for (auto& e : fs::directory_iterator(index_store::index_database_dir())) {
    EXPECT_NE(e.path().extension(), ".sqlite3") << e.path();
  }
  EXPECT_NE(log().find("] CLEAR INDEX: removed 7 index files\n"), std::string::npos) << log();

  // With nothing left to remove, a second run still succeeds and logs its zero.
  auto again = clear_task_indexes(tasks);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_NE(log().find("] CLEAR INDEX: removed 0 index files\n"), std::string::npos);
}

TEST_F(ClearTaskIndexes, NoTasksStillWritesTheLogLine) {
  auto count = clear_task_indexes({});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
  EXPECT_NE(log().find("CLEAR INDEX: removed 0 index files"), std::string::npos);
}

TEST_F(ClearTaskIndexes, AFailedRemovalStopsWithoutALogLine) {
  const std::string a = make_root("a", false);
  dir_.mkdir("a/.backup_index.json");
  dir_.write("a/.backup_index.json/inside", "x");  // a non-empty folder cannot be removed so
  auto count = clear_task_indexes({{a, "", true, std::nullopt}});
  ASSERT_FALSE(count.ok());
  // On Linux 39 is ENOTEMPTY, the error for removing a folder that still has entries.
  EXPECT_NE(count.error().find("(os error 39)"), std::string::npos) << count.error();
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace kel::backup
