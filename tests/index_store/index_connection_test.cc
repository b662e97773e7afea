/*
 * Exercises the life of an index database: creation, reopening, migration, refusal, quarantine,
 * locking and deletion. Most tests prepare the file on disk, call open_index_database, then read
 * the result back through the sqlite3 command line or the files beside the database. The central
 * distinction is what a failed open may do: unreadable content is moved aside and replaced, while
 * a newer schema or a lock yields an error and leaves the file where it is. Settings must be in
 * force before the open that is meant to use them.
 */
#include "index_store/index_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "index_store/index_settings.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;

class IndexConnectionTest : public testing::IndexTest {
 protected:
  // The error code keeps a directory that does not exist from throwing; the list is then empty.
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(db_path().parent_path(), ec))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos)
        out.push_back(e.path());
    return out;
  }
  std::string recovery_log() const {
    return kel::testing::read_file(db_path().parent_path() / "index-recovery.log");
  }
};

TEST_F(IndexConnectionTest, FirstOpenCreatesTheGoldenSchema) {
  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_FALSE(conn->recreated);
  int64_t id = conn->volume_id;
  conn->db.close();

  std::string golden =
      kel::testing::read_file(fs::path(KEL_TEST_SOURCE_DIR) / "golden_schema.sql");
  // An empty golden text would match an empty schema dump, so that is ruled out before the
  // comparison.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(sqlite_cli(db_path(), ".schema"), golden);
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "6\n");
  EXPECT_EQ(sqlite_cli(db_path(), "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT id, provider, filesystem FROM volumes"),
            std::to_string(id) + "|folder|\n");

  // Opening an unchanged index again must find the same volume row and leave it as it was,
  // updated_at included.
  std::string before = sqlite_cli(db_path(), "SELECT updated_at, root, identity FROM volumes");
  auto again = open_index_database(root_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->volume_id, id);
  again->db.close();
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT updated_at, root, identity FROM volumes"), before);
}

TEST_F(IndexConnectionTest, SettingsReachTheConnection) {
  // Both values lie below the accepted range and are raised: a timeout of 50 becomes 100 and 0
  // pages become 1. In SQLite a checkpoint interval of 0 would switch automatic checkpoints off.
  IndexSettings s;
  s.busy_timeout_ms = 50;
  s.wal_auto_checkpoint_pages = 0;
  ScopedIndexSettings scoped(s);
  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto t = conn->db.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(t.ok() && *t->step());
  EXPECT_EQ(t->int64(0), 100);
  auto w = conn->db.prepare("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(w.ok() && *w->step());
  EXPECT_EQ(w->int64(0), 1);
  // SQLite sets foreign key enforcement per connection, and the schema's ON DELETE CASCADE clauses
  // have no effect without it.
  auto f = conn->db.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(f.ok() && *f->step());
  EXPECT_EQ(f->int64(0), 1);
}

// The oldest layout the tests migrate: it has no rel_path_normalized columns, no path_generation
// and no dirty_folders table. The file path is stored with a backslash and capitals, so the
// migration has to fold both to reach photos/a.jpg. Volume 7 carries a cursor of 42 that must
// survive.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO schema_meta VALUES('schema_version', '1');
CREATE TABLE volumes (id INTEGER PRIMARY KEY, root TEXT NOT NULL, identity TEXT NOT NULL UNIQUE,
  filesystem TEXT NOT NULL DEFAULT '', provider TEXT NOT NULL DEFAULT 'folder',
  journal_id TEXT NOT NULL DEFAULT '', last_cursor TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE folders (id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE, name TEXT NOT NULL,
  name_normalized TEXT NOT NULL, rel_path TEXT NOT NULL,
  modified_minute INTEGER NOT NULL DEFAULT 0, direct_size INTEGER NOT NULL DEFAULT 0,
  aggregate_size INTEGER NOT NULL DEFAULT 0, files_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(volume_id, rel_path));
CREATE TABLE files (id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  file_reference TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, name_normalized TEXT NOT NULL,
  extension TEXT NOT NULL DEFAULT '', rel_path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0, modified_minute INTEGER NOT NULL DEFAULT 0, quick_hash TEXT,
  flags INTEGER NOT NULL DEFAULT 0, UNIQUE(volume_id, rel_path));
INSERT INTO volumes(id, root, identity, last_cursor) VALUES(7, 'x', 'old-identity', '42');
INSERT INTO folders VALUES(1, 7, NULL, '', '', '', 0, 0, 10, 0);
INSERT INTO folders VALUES(2, 7, 1, 'Photos', 'photos', 'Photos', 5, 10, 10, 1);
INSERT INTO files(id, volume_id, folder_id, name, name_normalized, rel_path, size)
  VALUES(1, 7, 2, 'A.JPG', 'a.jpg', 'Photos\A.JPG', 10);
)sql";

TEST_F(IndexConnectionTest, MigratesVersionOneKeepingRows) {
  fs::create_directories(db_path().parent_path());
  kel::testing::TempDir scratch;
  auto script = scratch.write("v1.sql", kVersion1);
  testing::run_capture("sqlite3 " + testing::quoted(db_path()) + " < " + testing::quoted(script));
  // Confirms the script was loaded; otherwise the open would simply create a new database and the
  // migration would go untested.
  ASSERT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "1\n");

  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_FALSE(conn->recreated);
  EXPECT_NE(conn->volume_id, 7);  // this root's identity is new; the old row stays
  conn->db.close();

  EXPECT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "6\n");
  // The root folder's path is empty and stays so, which prints as the blank first line.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT rel_path_normalized FROM folders ORDER BY id"),
            "\nphotos\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT rel_path_normalized FROM files"), "photos/a.jpg\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT last_cursor, path_generation FROM volumes WHERE id=7"),
            "42|0\n");
  EXPECT_EQ(sqlite_cli(db_path(),
                       "SELECT name FROM sqlite_master WHERE name IN "
                       "('idx_folders_rel_normalized','idx_files_rel_normalized',"
                       "'dirty_folders','idx_dirty_folders_queue') ORDER BY name"),
            "dirty_folders\nidx_dirty_folders_queue\nidx_files_rel_normalized\n"
            "idx_folders_rel_normalized\n");
  // The upgrade happens in place, without moving the old file aside.
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(IndexConnectionTest, NewerSchemaIsRefusedAndLeftAlone) {
  { ASSERT_TRUE(open_index_database(root_).ok()); }
  // One above the supported version, as a later program would leave it. Such data is intact, so it
  // must be neither rewritten nor quarantined.
  sqlite_cli(db_path(), "UPDATE schema_meta SET value='7'");
  auto conn = open_index_database(root_);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "SQLite index schema 7 is newer than supported schema 6");
  EXPECT_TRUE(quarantined().empty());
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "7\n");
}

TEST_F(IndexConnectionTest, UnreadableVersionIsQuarantined) {
  // The trailing blank in the first value shows that the number is parsed strictly. Each round
  // starts by opening a valid database, which in the second round is the one recreated by the
  // first.
  for (const char* bad : {"4 ", "four"}) {
    { ASSERT_TRUE(open_index_database(root_).ok()); }
    sqlite_cli(db_path(), std::string("UPDATE schema_meta SET value='") + bad + "'");
    auto conn = open_index_database(root_);
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_TRUE(conn->recreated);
  }
  // Both rounds can fall within the same second, so finding two files also shows that the second
  // quarantine did not overwrite the first.
  EXPECT_EQ(quarantined().size(), 2u);
  EXPECT_NE(recovery_log().find("invalid digit found in string"), std::string::npos);
}

TEST_F(IndexConnectionTest, GarbageFileIsMovedAsideAndReplaced) {
  fs::create_directories(db_path().parent_path());
  kel::testing::TempDir scratch;
  // Long enough to hold a database header but without SQLite's signature, so the open fails on
  // content and not on a lock. The companion files imitate what a WAL database leaves beside it.
  std::ofstream(db_path()) << std::string(8192, 'x');
  std::ofstream(db_path().string() + "-wal") << "wal";
  std::ofstream(db_path().string() + "-shm") << "shm";

  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_TRUE(conn->recreated);
  conn->db.close();

  auto moved = quarantined();
  ASSERT_EQ(moved.size(), 1u);
  std::string name = moved[0].filename().string();
  std::string prefix = db_path().filename().string() + ".corrupt-";
  // A reverse search limited to position 0 succeeds only if the name starts with the prefix.
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  std::string stamp = name.substr(prefix.size());
  ASSERT_EQ(stamp.size(), 15u) << stamp;  // YYYYMMDD-HHMMSS
  EXPECT_EQ(stamp[8], '-');
  EXPECT_EQ(kel::testing::read_file(moved[0]), std::string(8192, 'x'));

  std::string log = recovery_log();
  // The log line has text before its first separator, so the entry is searched for from there on
  // instead of being compared whole.
  EXPECT_NE(log.find(" | SQLite index quarantined: " + db_path().string() + " -> " +
                     moved[0].string() + " | file is not a database\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "6\n");
}

TEST_F(IndexConnectionTest, LockedDatabaseIsBusyNeverQuarantined) {
  IndexSettings s;
  // Kept far below the two seconds of the lock, so that the first open gives up while the holder
  // still has it.
  s.busy_timeout_ms = 100;
  ScopedIndexSettings scoped(s);
  fs::create_directories(db_path().parent_path());
  // A rollback-journal database held exclusively by another process blocks even readers.
  std::string holder =
      "(echo 'BEGIN EXCLUSIVE; CREATE TABLE t(x);'; sleep 2; echo 'COMMIT;') | "
      "sqlite3 " +
      testing::quoted(db_path()) + " &";
  // The trailing ampersand puts the pipeline in the background, so this returns at once and 0 only
  // says that the shell started it.
  ASSERT_EQ(std::system(holder.c_str()), 0);
  // The journal file appears once the holder has begun writing, which shows that the lock is
  // taken. Opening earlier could succeed and defeat the test. The wait ends after at most 100
  // rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !fs::exists(db_path().string() + "-journal"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto conn = open_index_database(root_);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(is_busy_or_locked_error(conn.error())) << conn.error();
  EXPECT_TRUE(quarantined().empty());
  EXPECT_TRUE(recovery_log().empty());

  // A writer that retries gets through once the holder lets go.
  int attempts = 0;
  // Each attempt opens afresh, and the busy error must be passed on as it is because the retry
  // recognises it by its text. More than one attempt proves that the lock was really met.
  Status st = retry_when_busy([&]() -> Status {
    ++attempts;
    auto c = open_index_database(root_);
    return c.ok() ? ok_status() : Status(make_error(c.error()));
  });
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_GT(attempts, 1);
  EXPECT_TRUE(quarantined().empty());
}

// A busy error is tried six times and the last error is handed back. An error of another kind ends
// the loop after the first attempt, since waiting would not cure it.
TEST(IndexRetry, GivesUpAfterSixAttempts) {
  int attempts = 0;
  Status st = retry_when_busy([&]() -> Status {
    ++attempts;
    return make_error("database is locked");
  });
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(st.error(), "database is locked");
  attempts = 0;
  st = retry_when_busy([&]() -> Status {
    ++attempts;
    return make_error("no such table: x");
  });
  EXPECT_EQ(attempts, 1);
}

TEST(IndexRetry, BusyOrLockedTexts) {
  struct Case {
    const char* text;
    bool busy;
  };
  // Matching ignores case and accepts text around the phrase. An empty message does not count as
  // busy.
  const Case cases[] = {{"database is locked", true},      {"Database Is LOCKED now", true},
                        {"SQLITE_BUSY: x", true},          {"database table is locked", true},
                        {"database is busy", true},        {"sqlite_locked", true},
                        {"file is not a database", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_busy_or_locked_error(c.text), c.busy) << c.text;
}

TEST_F(IndexConnectionTest, DeleteRemovesDatabaseAndCompanions) {
  auto none = delete_index_database(root_);
  ASSERT_TRUE(none.ok());
  // Having nothing to delete is a success that reports false, not an error.
  EXPECT_FALSE(*none);
  { ASSERT_TRUE(open_index_database(root_).ok()); }
  // Written by hand because the index runs in WAL mode and would not leave a rollback journal
  // itself.
  std::ofstream(db_path().string() + "-journal") << "j";
  auto gone = delete_index_database(root_);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_TRUE(*gone);
  // The empty suffix checks the database file itself.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(db_path().string() + suffix)) << suffix;
}

}  // namespace
}  // namespace kel::index_store
