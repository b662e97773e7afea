/*
 * Checks the trigram search structure, an FTS5 index beside the file and folder tables, against
 * the plain scan that it speeds up. Two marks in search_build record how far each table is
 * indexed; until both are complete, searches use the scan. The tests bring the structure into some
 * state by building, writing, damaging, migrating or suspending it, then compare its rows and
 * answers with the tables and the scan. Background builds stay paused while a test moves the marks
 * by hand.
 */
#include "index_store/search_structure.h"

#include <gtest/gtest.h>

#include "index_store/folder_refresh.h"
#include "index_store/index_connection.h"
#include "index_store/index_search.h"
#include "index_store/query_cache.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

using testing::sqlite_cli;
using V = std::vector<std::string>;

// The defaults search the whole root with a limit above the number of matches in the small tree.
struct Query {
  V items;
  const char* scope = "";
  uint64_t limit = 100;
};

// Short terms, wildcards, case and Unicode folding, LIKE's own characters, quotes, path terms,
// scopes and limits.
const std::vector<Query> kQueries = {
    {{"a"}},           {{"ab"}},          {{"Ảnh"}},           {{"anh"}},
    {{"resume"}},      {{"uber"}},        {{"über"}},          {{"50%"}},
    {{"%"}},           {{"_"}},           {{"_a"}},            {{"%_d"}},
    {{"a", "b"}},      {{"a b"}},         {{"*.jpg"}},         {{"*.jpg", "?"}},
    {{"a*b"}},         {{"in?oice"}},     {{"photos/2024"}},   {{"photos\\2024"}},
    {{"2024/y"}},      {{"REPORT"}},      {{"report.pdf"}},    {{"日本語"}},
    {{"日本"}},        {{"\"quote\""}},   {{"slash"}},         {{"k\\sl"}},
    {{"invoice_1"}},   {{"invoice", "pdf"}}, {{"nothing-here"}}, {{"ph", "2024/"}},
    {{"jpg"}, "Photos"}, {{"jpg"}, "photos"}, {{"jpg"}, "", 2},  {{"invoice"}, "", 1},
    {{"*", "?"}},      {{"   "}},         {{"rés"}},           {{"ẢNH.JPG"}},
};

// Starts every test with a complete structure and the background builder paused, and supplies the
// helpers that move the marks, force the scan and compare both ways of answering.
class SearchStructureTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    BackupIndexDatabase snap;
    auto& top = snap.folders["__ROOT_FILES__"];
    for (const char* f : {"anh.jpg", "ẢNH.JPG", "Anh.jpg", "Résumé.pdf", "über.txt", "500.txt",
                          "50%.txt", "a b.txt", "ab.txt", "b_a.txt", "back\\slash.txt",
                          "100%_done.txt", "Report.PDF", "report.pdf", "日本語ファイル.txt",
                          "a\"quote\".txt", "invoice_1.pdf", "invoice_10.pdf", "Invoice_1b.doc",
                          "a*b.txt", "inXoice.txt"})
      top.fileMap[f] = {1, 1, {}};
    snap.folders["Photos"].fileMap["Photos/x.jpg"] = {2, 2, {}};
    snap.folders["Photos/2024"].fileMap["Photos/2024/y.jpg"] = {3, 3, {}};
    snap.folders["Photos2"].fileMap["Photos2/z.jpg"] = {4, 4, {}};
    snap.folders["A"];
    snap.folders["A/B"].fileMap["A/B/c.TXT"] = {5, 5, {}};
    ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
    // From here on only the test itself builds. A background step would otherwise move the marks
    // between two checks.
    pause_search_structure_builds(true);
    // A first persist leaves the structure to the builder; the tests start from it built.
    ASSERT_EQ(marks(), "0\n0\n");
    // The bound makes a builder that never reports completion fail at the check below instead of
    // looping forever.
    for (int i = 0; i < 100; ++i) {
      auto step = build(1000);
      ASSERT_TRUE(step.ok()) << step.error();
      if (*step) break;
    }
    ASSERT_EQ(marks(), kComplete);
  }
  void TearDown() override {
    // The pause has no root argument and would carry over to later tests. Waiting before the
    // eviction keeps a running build from outliving the test's folder.
    pause_search_structure_builds(false);
    wait_for_search_structure_builds();
    evict_index_query_cache(root_);
  }

  std::vector<V> answers() {
    // Without this, a second call would return the first call's cached answers and the comparisons
    // would prove nothing.
    evict_index_query_cache(root_);
    std::vector<V> out;
    for (const auto& q : kQueries) {
      auto r = search_index(root_, q.items, q.scope, q.limit);
      EXPECT_TRUE(r.ok()) << r.error();
      V rows;
      if (r.ok())
        for (auto& h : *r) rows.push_back(h.itemType + ":" + h.relPath);
      out.push_back(std::move(rows));
    }
    return out;
  }
  // Gives one line for files and then one for folders, in name order.
  std::string marks() { return sqlite_cli(db_path(), "SELECT built_upto FROM search_build ORDER BY name"); }
  // The largest signed 64-bit value: no row id can lie above it, so every row counts as covered.
  static constexpr const char* kComplete = "9223372036854775807\n9223372036854775807\n";
  void set_marks(const std::string& value) {
    sqlite_cli(db_path(), "UPDATE search_build SET built_upto=" + value);
  }
  // An unbuilt structure as an older index has it after its migration: empty, marks 0.
  void unbuild() {
    // FTS5's 'delete-all' command empties the index alone; the rows in files and folders stay.
    sqlite_cli(db_path(), "UPDATE search_build SET built_upto=0; "
                          "INSERT INTO file_search(file_search) VALUES('delete-all'); "
                          "INSERT INTO folder_search(folder_search) VALUES('delete-all')");
  }
  // The scan's answers, taken with the structure marked unbuilt, then the marks put back.
  std::vector<V> scan_answers() {
    // The two marks are saved one by one because they can differ halfway through a build. Putting
    // back a single value for both would claim rows as indexed that are not.
    std::string saved_folders = sqlite_cli(db_path(), "SELECT built_upto FROM search_build WHERE name='folders'");
    std::string saved_files = sqlite_cli(db_path(), "SELECT built_upto FROM search_build WHERE name='files'");
    set_marks("0");
    auto out = answers();
    sqlite_cli(db_path(), "UPDATE search_build SET built_upto=" + saved_folders + " WHERE name='folders'");
    sqlite_cli(db_path(), "UPDATE search_build SET built_upto=" + saved_files + " WHERE name='files'");
    return out;
  }
  // The structure holds exactly the rows of its tables (one size record per row it indexes).
  void expect_in_step(const char* when) {
    EXPECT_EQ(marks(), kComplete) << when;
    // The docsize table shows which rows are really in the index, so both a missing row and a
    // leftover one make the id lists differ.
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT id FROM file_search_docsize ORDER BY id"),
              sqlite_cli(db_path(), "SELECT id FROM files ORDER BY id"))
        << when;
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT id FROM folder_search_docsize ORDER BY id"),
              sqlite_cli(db_path(), "SELECT id FROM folders ORDER BY id"))
        << when;
    // Equal ids do not prove equal keys, so every query is also answered both ways.
    auto through = answers();
    auto scan = scan_answers();
    for (size_t i = 0; i < kQueries.size(); ++i)
      EXPECT_EQ(through[i], scan[i]) << when << ": query " << i << " " << kQueries[i].items[0];
  }
  // Runs one step of at most the given batch on its own connection. True means that the structure
  // is complete, false that work remains.
  Result<bool> build(size_t batch) {
    auto conn = open_index_database(root_);
    if (!conn.ok()) return make_error(conn.error());
    return build_search_structure_step(conn->db, batch);
  }
};

TEST_F(SearchStructureTest, AnswersEqualTheScan) {
  ASSERT_EQ(marks(), kComplete);
  auto through = answers();
  auto scan = scan_answers();
  for (size_t i = 0; i < kQueries.size(); ++i)
    EXPECT_EQ(through[i], scan[i]) << "query " << i << " " << kQueries[i].items[0];
  // not vacuous: the table finds things, and the structure does the narrowing
  EXPECT_EQ(through[2], (V{"FILE:Anh.jpg", "FILE:anh.jpg", "FILE:ẢNH.JPG"}));
  // The numbers are positions in kQueries, so a query inserted before one of them shifts these
  // checks.
  EXPECT_EQ(through[7], (V{"FILE:50%.txt"}));
  EXPECT_EQ(through[11], (V{"FILE:100%_done.txt"}));
  // A star inside a term stands for itself; as a wildcard it would also find "ab.txt" and "a
  // b.txt".
  EXPECT_EQ(through[16], (V{"FILE:a*b.txt"}));
  EXPECT_EQ(through[25], (V{"FILE:a\"quote\".txt"}));
  EXPECT_EQ(through[28], (V{"FILE:Invoice_1b.doc", "FILE:invoice_1.pdf", "FILE:invoice_10.pdf"}));
  // Takes one file out of the index but leaves its row in files. A scan would still find three
  // names, so two hits prove that the search went through the structure.
  sqlite_cli(db_path(),
             "INSERT INTO file_search(file_search, rowid, name_key, path_key) SELECT 'delete', id, "
             "name_normalized, rel_path_normalized FROM files WHERE name='invoice_10.pdf'");
  // The same query was answered a moment ago, and its cached three hits would hide the removal.
  evict_index_query_cache(root_);
  auto narrowed = search_index(root_, {"invoice_1"}, "", 100);
  ASSERT_TRUE(narrowed.ok());
  EXPECT_EQ(narrowed->size(), 2u);
}

TEST(SearchStructureMatch, TrigramsOfUsableTerms) {
  // A term of fewer than three characters or with a wildcard inside gives no trigram. The empty
  // result means that the structure cannot narrow the search.
  EXPECT_EQ(search_structure_match({"ab", "a*bc", "x?yz"}), "");
  EXPECT_EQ(search_structure_match({"abcd"}), "\"abc\" AND \"bcd\"");
  // Trigrams count characters and not bytes, so three Japanese characters make one. A quote is
  // doubled, as FTS5 strings require.
  EXPECT_EQ(search_structure_match({"日本語", "a\"b"}), "\"日本語\" AND \"a\"\"b\"");
}

TEST_F(SearchStructureTest, PartlyBuiltAnswersThroughTheScanAndFinishesEqual) {
  const auto want = answers();
  ASSERT_EQ(sqlite_cli(db_path(), "DELETE FROM search_build"), "");
  // The next open starts the structure over, unbuilt.
  auto first = build(5);
  ASSERT_TRUE(first.ok()) << first.error();
  // Five rows are far fewer than the 25 files alone, so the first step has to leave work behind.
  EXPECT_FALSE(*first);
  EXPECT_NE(marks(), kComplete);
  EXPECT_EQ(answers(), want);
  // Rows that arrive while the build runs: below the mark through the triggers, above it
  // through the builder.
  FolderIndexMeta listing;
  listing.fileMap["Photos/new_invoice_9.pdf"] = {7, 7, {}};
  listing.fileMap["Photos/x.jpg"] = {2, 2, {}};
  ASSERT_TRUE(refresh_indexed_folder(root_, "Photos", listing).ok());
  // Made through the command-line tool, so no library code runs: the triggers in the database have
  // to keep the index right.
  sqlite_cli(db_path(), "DELETE FROM files WHERE rel_path='ab.txt'");
  sqlite_cli(db_path(), "UPDATE files SET name_normalized='renamed_anh.jpg', "
                        "rel_path_normalized='renamed_anh.jpg' WHERE rel_path='anh.jpg'");
  // The rows have changed since the first answers were taken, so the scan is the reference now.
  EXPECT_EQ(answers(), scan_answers());
  // Forty steps of three rows cover up to 120, more than this tree holds.
  for (int i = 0; i < 40; ++i) {
    auto step = build(3);
    ASSERT_TRUE(step.ok()) << step.error();
    if (*step) break;
  }
  expect_in_step("after the build");
  // This file arrived in the middle of the build and has to be indexed exactly once, whichever
  // side of the mark it fell on.
  auto hits = search_index(root_, {"invoice_9"}, "", 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(SearchStructureTest, EveryWriterKeepsItInStep) {
  expect_in_step("first persist");
  // a folder refresh: one file renamed on disk, one added, one gone
  FolderIndexMeta listing;
  // The old "Photos/x.jpg" is absent from this listing, so the refresh removes its row, and its
  // index entry has to go with it.
  listing.fileMap["Photos/X-renamed.jpg"] = {2, 2, {}};
  listing.fileMap["Photos/invoice_77.pdf"] = {9, 9, {}};
  listing.childFolders = {"Photos/2024"};
  ASSERT_TRUE(refresh_indexed_folder(root_, "Photos", listing).ok());
  expect_in_step("refresh");
  // the backup's persist of a changed tree, folders and files gone and new
  BackupIndexDatabase snap;
  auto& top = snap.folders["__ROOT_FILES__"];
  for (const char* f : {"anh.jpg", "Report.PDF", "50%.txt", "brand_new_invoice.pdf"})
    top.fileMap[f] = {1, 1, {}};
  snap.folders["Photos"].fileMap["Photos/x.jpg"] = {2, 2, {}};
  snap.folders["Videos/2025"].fileMap["Videos/2025/clip_invoice.mp4"] = {8, 8, {}};
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  expect_in_step("persist");
  // child totals and other updates that leave the keys alone, then a targeted rewrite of keys
  {
    auto conn = open_index_database(root_);
    ASSERT_TRUE(conn.ok());
    // No key column changes here, so the index entries have to survive unchanged.
    ASSERT_TRUE(conn->db.exec("UPDATE folders SET aggregate_size=aggregate_size+1, files_count=3").ok());
    ASSERT_TRUE(conn->db.exec("UPDATE files SET size=size+1, quick_hash='q'").ok());
    // Here the keys do change: the old trigrams have to leave the index and the new ones enter.
    ASSERT_TRUE(conn->db.exec("UPDATE files SET name_normalized='zz_invoice.mp4', "
                              "rel_path_normalized='videos/2025/zz_invoice.mp4' "
                              "WHERE rel_path='Videos/2025/clip_invoice.mp4'").ok());
  }
  expect_in_step("targeted updates");
  // deletes: a folder with everything below it (cascade), then the whole volume
  sqlite_cli(db_path(), "PRAGMA foreign_keys=ON; DELETE FROM folders WHERE rel_path='Videos'");
  expect_in_step("folder delete");
  sqlite_cli(db_path(), "PRAGMA foreign_keys=ON; DELETE FROM volumes");
  expect_in_step("volume delete");
}

TEST_F(SearchStructureTest, MigrationKeepsTheOldTablesAsTheyAre) {
  // Turn the database back into schema 5: the structure's objects gone, the version 5.
  sqlite_cli(db_path(),
             "DROP TRIGGER folder_search_insert; DROP TRIGGER folder_search_delete; "
             "DROP TRIGGER folder_search_update; DROP TRIGGER file_search_insert; "
             "DROP TRIGGER file_search_delete; DROP TRIGGER file_search_update; "
             "DROP TABLE folder_search; DROP TABLE file_search; DROP TABLE search_build; "
             "UPDATE schema_meta SET value='5'");
  // The tables' definitions, indexes and rows.
  auto dump = [&] {
    std::string out;
    for (const char* t : {"schema_meta", "volumes", "folders", "files", "thumbnail_manifest",
                          "dirty_folders", "listed_folders", "built_volumes"})
      out += sqlite_cli(db_path(), std::string(".dump ") + t);
    return out;
  };
  const std::string before = dump();
  // Makes sure that the dump holds file rows, as two empty dumps would also be equal.
  ASSERT_NE(before.find("INSERT INTO files"), std::string::npos);
  { ASSERT_TRUE(open_index_database(root_).ok()); }
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "6\n");
  std::string after = dump();
  // One trigger each for insert, delete and update, on both folders and files.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), "6\n");
  // the version row is the one difference
  const std::string v5 = "INSERT INTO schema_meta VALUES('schema_version','5');";
  const std::string v6 = "INSERT INTO schema_meta VALUES('schema_version','6');";
  ASSERT_NE(after.find(v6), std::string::npos);
  // Putting the old version row back into the new dump lets all the rest be compared as exact
  // text.
  after.replace(after.find(v6), v6.size(), v5);
  EXPECT_EQ(after, before);
  // over existing rows the structure starts unbuilt; the scan answers until it is built
  EXPECT_EQ(marks(), "0\n0\n");
  const auto scan = answers();
  for (int i = 0; i < 10; ++i)
    if (auto step = build(10); step.ok() && *step) break;
  expect_in_step("migrated and built");
  EXPECT_EQ(answers(), scan);
}

TEST_F(SearchStructureTest, MissingPartsAreRebuiltNotTrusted) {
  const auto want = answers();
  // Each case removes one part: an index, a trigger or a mark. A lost trigger matters although the
  // index is still there, since writes made without it would have gone unrecorded.
  for (const char* damage :
       {"DROP TABLE file_search", "DROP TRIGGER folder_search_update",
        "DELETE FROM search_build WHERE name='files'"}) {
    sqlite_cli(db_path(), damage);
    { ASSERT_TRUE(open_index_database(root_).ok()); }
    // The open has to notice the gap and take back the completed state. Otherwise searches would
    // keep relying on an index that may lack rows.
    EXPECT_NE(marks(), kComplete) << damage;
    EXPECT_EQ(answers(), want) << damage;
    for (int i = 0; i < 10; ++i)
      if (auto step = build(50); step.ok() && *step) break;
    // Building again from the reset marks has to restore the missing part and bring both tables
    // back in step.
    expect_in_step(damage);
  }
}

TEST_F(SearchStructureTest, SuspendedThenFilledIsInStep) {
  {
    auto conn = open_index_database(root_);
    ASSERT_TRUE(conn.ok());
    // Suspending empties both indexes and sets the marks to 0, so searches use the scan in the
    // meantime.
    ASSERT_TRUE(suspend_search_structure(conn->db).ok());
  }
  EXPECT_EQ(marks(), "0\n0\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM file_search_docsize"), "0\n");
  sqlite_cli(db_path(), "DELETE FROM files WHERE name='ab.txt'");  // no upkeep while suspended
  {
    auto conn = open_index_database(root_);
    ASSERT_TRUE(conn.ok());
    // Fills the whole structure in one call, unlike the batched steps, and reads the tables as
    // they are now, without the deleted row.
    ASSERT_TRUE(fill_search_structure(conn->db).ok());
  }
  expect_in_step("suspended, then filled");
}

TEST_F(SearchStructureTest, BackgroundBuilderCompletesIt) {
  unbuild();
  // Lifted only after the structure has been emptied, so the builder cannot start on the complete
  // one.
  pause_search_structure_builds(false);
  const auto want = answers();  // the scan answers and schedules the builder
  wait_for_search_structure_builds();
  EXPECT_EQ(marks(), kComplete);
  EXPECT_EQ(answers(), want);
}

// An open never builds; a backup's persist and the background builder interleave batch by batch,
// and the structure still ends complete and equal.
TEST_F(SearchStructureTest, BuilderAndPersistInterleave) {
  BackupIndexDatabase snap;
  // Makes 9000 files in 30 folders of 300, enough rows for the builder to need many batches.
  for (int i = 0; i < 9000; ++i)
    snap.folders["bulk/d" + std::to_string(i / 300)]
        .fileMap["bulk/d" + std::to_string(i / 300) + "/invoice_" + std::to_string(i) + ".pdf"] = {
        1, 1, {}};
  snap.folders["__ROOT_FILES__"].fileMap["report.pdf"] = {1, 1, {}};
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  unbuild();
  { ASSERT_TRUE(open_index_database(root_).ok()); }
  // Opening the database must leave the marks alone; only a search starts the builder.
  EXPECT_EQ(marks(), "0\n0\n");
  pause_search_structure_builds(false);
  evict_index_query_cache(root_);
  ASSERT_TRUE(search_index(root_, {"invoice_12"}, "", 100).ok());  // starts the builder
  // Adds 600 files while the builder may be running. Erasing d3 below removes numbers 900 to 1199
  // in the same persist.
  for (int i = 9000; i < 9600; ++i)
    snap.folders["bulk/late"].fileMap["bulk/late/invoice_" + std::to_string(i) + ".pdf"] = {2, 2, {}};
  snap.folders.erase("bulk/d3");
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  wait_for_search_structure_builds();
  // Paused again before the comparison, because it sets the marks to 0 for its scan, and a search
  // in that state would start the builder and move them.
  pause_search_structure_builds(true);
  expect_in_step("builder beside a persist");
  // The limit is well above the expected count, so a surplus hit would show up and not be cut off.
  auto late = search_index(root_, {"invoice_95"}, "", 1000);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->size(), 101u);  // invoice_95 and invoice_9500 .. 9599 (d3 held 950 .. 959)
}

}  // namespace
}  // namespace kel::index_store
