/*
 * Checks that searches reuse an idle database connection without ever answering from a database
 * that has been changed or swapped underneath it. Each test persists a one-file snapshot, searches
 * once so that a connection is kept, then alters the database through the library or from outside
 * and searches again. Kept connections are counted across the process, so the tests compare counts
 * with an earlier reading.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "index_store/index_connection.h"
#include "index_store/index_reader.h"
#include "index_store/index_search.h"
#include "index_store/search_structure.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using V = std::vector<std::string>;

class IndexReaderTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    BackupIndexDatabase snap;
    snap.folders["__ROOT_FILES__"].fileMap["one.txt"] = {1, 1, {}};
    ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  }
  // Eviction also closes the connection kept for this root, so none outlives the test's folder.
  void TearDown() override { evict_index_query_cache(root_); }
  V find(const std::string& term) {
    auto r = search_index(root_, {term}, "", 10);
    EXPECT_TRUE(r.ok()) << r.error();
    V out;
    if (r.ok())
      for (auto& h : *r) out.push_back(h.relPath);
    return out;
  }
};

TEST_F(IndexReaderTest, KeptConnectionIsReusedAndSeesLaterWrites) {
  EXPECT_EQ(find("txt"), V{"one.txt"});
  // The search started the search structure's build, which opens and writes: it finishes first.
  wait_for_search_structure_builds();
  // Read after the builder has finished, since its own connections would disturb the counts.
  const size_t kept = kept_index_reader_count();
  EXPECT_GE(kept, 1u);
  {
    const size_t open_before = open_database_count();
    // Borrowing takes the connection out of the idle set and counts it as open: kept drops by one
    // and open rises by one. The end of the block hands it back.
    auto reader = borrow_index_reader(root_);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(kept_index_reader_count(), kept - 1);
    EXPECT_EQ(open_database_count(), open_before + 1);
  }
  // Kept idle, it is no work the exit waits for.
  EXPECT_EQ(kept_index_reader_count(), kept);
  // Another process renames the row; nothing here is told, and a new query reads the new name.
  EXPECT_EQ(sqlite_cli(db_path(),
                       "UPDATE files SET name='two.txt', name_normalized='two.txt', "
                       "rel_path='two.txt', rel_path_normalized='two.txt' WHERE rel_path='one.txt'"),
            "");
  EXPECT_EQ(find("two"), V{"two.txt"});
  EXPECT_EQ(find("one"), V{});
  evict_index_query_cache(root_);
  EXPECT_EQ(kept_index_reader_count(), kept - 1);
}

TEST_F(IndexReaderTest, ReplacedMovedAsideOrDeletedDatabaseIsNotReadThroughAKeptConnection) {
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* term;
    V expected;
  };
  // Every case ends with the old file gone from its path, though an open connection could still
  // read it. A deleted database has to give no hits, and a replaced one the new file's hits.
  const Case cases[] = {
      {"deleted", [this] { ASSERT_TRUE(delete_index_database(root_).ok()); },
       "one", {}},
      {"moved aside", [this] { set_index_database_aside(root_, "test"); },
       "one", {}},
      {"removed by another process",
       [this] {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
       },
       "one", {}},
      {"replaced by another process",
       [this] {
         // The checkpoint moves the write-ahead log into the main file, as the copy takes that
         // file alone.
         sqlite_cli(db_path(), "PRAGMA wal_checkpoint(TRUNCATE)");
         const fs::path copy = tmp_.path() / "copy.sqlite3";
         fs::copy_file(db_path(), copy, fs::copy_options::overwrite_existing);
         sqlite_cli(copy,
                    "UPDATE files SET name='other.txt', name_normalized='other.txt', "
                    "rel_path='other.txt', rel_path_normalized='other.txt'");
         // Leaving WAL mode makes the copy complete in one file, so it can be renamed into place
         // without companions.
         sqlite_cli(copy, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE");
         fs::rename(copy, db_path());
         // These belong to the replaced database and must not be paired with the new file.
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path().string() + suffix);
       },
       "other", {"other.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run by hand so that each case starts from a fresh database. The search that follows leaves a
    // connection idle before the case acts.
    SetUp();
    EXPECT_EQ(find("txt"), V{"one.txt"});
    c.act();
    EXPECT_EQ(find(c.term), c.expected);
    TearDown();
  }
}

}  // namespace
}  // namespace kel::index_store
