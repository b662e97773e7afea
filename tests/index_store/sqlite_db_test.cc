#include "index_store/sqlite_db.h"

#include <gtest/gtest.h>
#include <thread>

#include "support/temp_dir.h"

namespace kel::index_store {
namespace {

int64_t count_rows(Database& db) {
  auto s = db.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->step().ok());
  return s->int64(0);
}

// Inside a transaction the caller holds, each unit is undone alone and the caller's transaction
// stays open until the caller ends it.
TEST(SqliteTransaction, NestedUnitsCommitOrRollBackAlone) {
  kel::testing::TempDir dir;
  auto db = Database::open(dir / "t.sqlite3");
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t(x INTEGER)").ok());

  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
  {
    Transaction kept(*db);
    ASSERT_TRUE(kept.begin().ok());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)").ok());
    ASSERT_TRUE(kept.commit().ok());
  }
  {
    Transaction dropped(*db);
    ASSERT_TRUE(dropped.begin().ok());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(2)").ok());
  }
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 0);
  ASSERT_TRUE(db->exec("COMMIT").ok());
  EXPECT_EQ(count_rows(*db), 1);

  // On its own a unit is a transaction of its own.
  {
    Transaction alone(*db);
    ASSERT_TRUE(alone.begin().ok());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(3)").ok());
  }
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1);
  EXPECT_EQ(count_rows(*db), 1);
}

}  // namespace
}  // namespace kel::index_store

namespace kel::index_store {
namespace {

TEST(OpenDatabases, ExitWaitLastsUntilTheLastConnectionClosesOnAnotherThread) {
  kel::testing::TempDir dir;
  const std::size_t before = open_database_count();
  auto db = Database::open(dir / "drain.db");
  ASSERT_TRUE(db.ok());
  Database moved = std::move(*db);  // a move hands the connection over without counting it twice
  EXPECT_EQ(open_database_count(), before + 1);
  EXPECT_FALSE(wait_for_open_databases(std::chrono::milliseconds(20)));

  std::thread closer([&moved] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    moved.close();
  });
  EXPECT_TRUE(wait_for_open_databases(std::chrono::seconds(30)));
  closer.join();
  EXPECT_EQ(open_database_count(), before);
}

}  // namespace
}  // namespace kel::index_store
