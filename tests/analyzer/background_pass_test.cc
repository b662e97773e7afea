/*
 * Tests the background refresh of the index from three levels: single folder and side passes, the
 * merging of their changes into search mutations, and the command that answers them. Real files in
 * a temporary folder are indexed, and the stored rows are read back with the sqlite command line.
 * Clock, pause and change provider are replaced through BackgroundPassEnv, so time, interruption
 * and journal answers are under the test's control. ACTIVE_INDEX_REFRESH_ID is process-wide; a
 * pass goes on only while its own id is the active one.
 */
#include "analyzer/background_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "../index_store/index_test_support.h"
#include "analyzer/background_index.h"
#include "index_store/dirty_queue.h"
#include "index_store/index_connection.h"
#include "platform/volumes.h"
#include "shared/run_state.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;
using index_store::FolderRefreshChanges;
using index_store::testing::sqlite_cli;

// Hands out the cursor it is given (or `next` when set) and remembers what it was asked.
class RecordingProvider final : public index_store::IndexChangeProvider {
 public:
  index_store::ProviderDescriptor describe() const override { return {}; }
  Status full_scan(std::string_view, int64_t, index_store::Database&,
                   index_store::ScanProgress&) override {
    return ok_status();
  }
  Result<int64_t> poll_changes(std::string_view, int64_t cursor) override {
    // Recorded before the failure check, so a failing poll is counted too.
    asked.push_back(cursor);
    if (fail) return make_error("journal gone");
    return next.value_or(cursor);
  }
  Status rescan_tree(std::string_view, std::optional<std::string>) override { return ok_status(); }

  std::vector<int64_t> asked;
  std::optional<int64_t> next;
  bool fail = false;
};

// Shared set-up: a source and a destination folder with the application data directories
// redirected into the same temporary tree, so that the indexes do not touch the user's own. The
// constructor makes 7 the active refresh id, the id the helpers pass on; a test that stores
// another id makes those passes stale.
class BackgroundPassTest : public ::testing::Test {
 protected:
  BackgroundPassTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    src_ = tmp_.mkdir("src").string();
    dst_ = tmp_.mkdir("dst").string();
    provider_ = std::make_shared<RecordingProvider>();
    pass_env_.now = [this] { return now_; };
    // Counts the pauses and then runs the test's hook, which lets a test change the active id in
    // the middle of a pass.
    pass_env_.pause = [this] {
      ++pauses_;
      if (on_pause_) on_pause_();
    };
    pass_env_.provider_for = [this](std::string_view) { return provider_; };
    ACTIVE_INDEX_REFRESH_ID.store(7);
  }

  Result<std::vector<FolderRefreshChanges>> pass(const std::string& root, const std::string& rel,
                                                 std::vector<std::string> patterns = {}) {
    return refresh_side_index(root, rel, patterns, 7, pass_env_);
  }
  // The command line tool prints columns separated by "|" and ends each row with a line break,
  // which is the form of the expected strings.
  std::string sql(const std::string& root, const std::string& query) {
    return sqlite_cli(index_store::index_database_path(root), query);
  }
  // Reads as total size, size of the direct files, number of direct files. `rel` is pasted into
  // the query, so it must not contain a single quote.
  std::string aggregate(const std::string& root, const std::string& rel) {
    return sql(root, "SELECT aggregate_size, direct_size, files_count FROM folders WHERE rel_path='" +
                         rel + "'");
  }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::string src_, dst_;
  std::shared_ptr<RecordingProvider> provider_;
  BackgroundPassEnv pass_env_;
  // Moves only when a test adds to it, so the time between two passes is exact.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  int pauses_ = 0;
  std::function<void()> on_pause_;
};

TEST_F(BackgroundPassTest, StoredCursorIsReadAndOnlyANewOneWritten) {
  ASSERT_TRUE(pass(src_, "").ok());  // creates the volume row
  struct Case {
    std::string stored;
    int64_t read;
  };
  // A sign is accepted, but text that is not a number to its end ("12a") or does not fit in 64
  // bits (twenty nines) reads as 0 and does not fail the pass.
  for (const Case& c : {Case{"+42", 42}, Case{"12a", 0}, Case{"", 0}, Case{"-7", -7},
                        Case{"99999999999999999999", 0}}) {
    // The 5 in updated_at is a marker: were the row written again, it would change, even if the
    // cursor came out the same.
    sql(src_, "UPDATE volumes SET last_cursor='" + c.stored + "', updated_at=5");
    provider_->asked.clear();
    ASSERT_TRUE(pass(src_, "").ok());
    ASSERT_EQ(provider_->asked.size(), 1u);
    EXPECT_EQ(provider_->asked[0], c.read) << c.stored;
    // The folder provider hands the cursor back unchanged: nothing is written.
    EXPECT_EQ(sql(src_, "SELECT last_cursor, updated_at FROM volumes"), c.stored + "|5\n");
  }
  // Now the provider answers with a cursor that differs from the stored one, and this one is
  // written.
  provider_->next = 77;
  ASSERT_TRUE(pass(src_, "").ok());
  EXPECT_EQ(sql(src_, "SELECT last_cursor FROM volumes"), "77\n");

  // A failing poll is logged and the pass goes on.
  provider_->fail = true;
  EXPECT_TRUE(pass(src_, "").ok());
  // A failed poll yields no cursor, so the 77 of the pass before stays.
  EXPECT_EQ(sql(src_, "SELECT last_cursor FROM volumes"), "77\n");
}

// Child totals are recomputed only once 45 seconds have passed. At first "a" holds 2 bytes
// directly and 4 in "deep", so 6|2|1; "b" and "c" hold 2 each, and the root sums to 6 + 2 + 2 = 10
// with no files of its own.
TEST_F(BackgroundPassTest, ChildTotalsAtMostEvery45Seconds) {
  for (std::string child : {"a", "b", "c"}) tmp_.write("src/" + child + "/f.bin", "12");
  tmp_.write("src/a/deep/g.bin", "1234");
  ASSERT_TRUE(pass(src_, "").ok());
  EXPECT_EQ(aggregate(src_, "a"), "6|2|1\n");
  EXPECT_EQ(aggregate(src_, "b"), "2|2|1\n");
  EXPECT_EQ(aggregate(src_, ""), "10|0|0\n");
  // Totals say nothing about a folder's rows: the children are not marked listed.
  EXPECT_EQ(sql(src_, "SELECT count(*) FROM listed_folders l JOIN folders f ON f.id=l.folder_id "
                      "WHERE f.rel_path IN ('a','b','c')"),
            "0\n");

  for (std::string child : {"a", "b", "c"}) tmp_.write("src/" + child + "/more.bin", "123");
  // One second short of the limit: the new 3-byte files are on disk, but the stored totals must
  // not move.
  now_ += std::chrono::seconds(44);
  ASSERT_TRUE(pass(src_, "").ok());
  EXPECT_EQ(aggregate(src_, "b"), "2|2|1\n");
  // Exactly 45 seconds is enough. "a" becomes 6 + 3 = 9, "b" and "c" 2 + 3 = 5, and the root 9 + 5
  // + 5 = 19.
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(pass(src_, "").ok());
  for (std::string child : {"a", "b", "c"})
    EXPECT_EQ(aggregate(src_, child), child == "a" ? "9|5|2\n" : "5|5|2\n") << child;
  EXPECT_EQ(aggregate(src_, ""), "19|0|0\n");
}

// The pattern "Logs" must hold at the top and inside "keep", and links to directories must be
// neither listed nor followed. So "keep" counts only the 2 bytes of a.bin, not the 5 of the
// excluded log or the 7 behind the link.
TEST_F(BackgroundPassTest, ExcludedChildrenAndLinks) {
  tmp_.write("src/Logs/x.log", "123");
  tmp_.write("src/keep/a.bin", "12");
  tmp_.write("src/keep/Logs/y.log", "12345");
  tmp_.write("src/outside/big.bin", "1234567");
  fs::create_directory_symlink(tmp_ / "src/outside", tmp_ / "src/keep/link");
  fs::create_directory_symlink(tmp_ / "src/outside", tmp_ / "src/shortcut");
  ASSERT_TRUE(pass(src_, "", {"Logs"}).ok());
  EXPECT_EQ(sql(src_, "SELECT rel_path FROM folders WHERE rel_path LIKE '%Logs%' OR "
                      "rel_path LIKE '%link%' OR rel_path='shortcut'"),
            "");
  EXPECT_EQ(aggregate(src_, "keep"), "2|2|1\n");

  // A shown folder reached through a link is left alone: nothing listed, nothing written.
  auto through_link = pass(src_, "shortcut");
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  EXPECT_TRUE((*through_link)[0].upserted.empty());
  EXPECT_EQ(sql(src_, "SELECT count(*) FROM files WHERE rel_path LIKE 'shortcut%'"), "0\n");
}

TEST_F(BackgroundPassTest, PausesEvery512EntriesAndGivesWayWhenSuperseded) {
  tmp_.mkdir("src/big");
  // 1025 entries pause after the 512th and the 1024th; the one left over does not bring a third
  // pause.
  for (int i = 0; i < 1025; ++i) tmp_.write("src/big/f" + std::to_string(i), "");
  auto done = refresh_folder_in_background(src_, "big", {}, 7, pass_env_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(pauses_, 2);
  EXPECT_EQ(sql(src_, "SELECT count(*) FROM dirty_folders"), "0\n");

  tmp_.write("src/big/new.txt", "x");
  // The first pause makes 8 the active id, so the running pass, which has id 7, finds itself
  // superseded when it resumes.
  on_pause_ = [] { ACTIVE_INDEX_REFRESH_ID.store(8); };
  auto superseded = refresh_folder_in_background(src_, "big", {}, 7, pass_env_);
  ASSERT_FALSE(superseded.ok());
  EXPECT_EQ(superseded.error(), kRefreshSuperseded);
  // The interrupted folder goes back into the queue with priority 100 for a later pass, and
  // nothing from the partial listing was stored: the new file is not in the index.
  EXPECT_EQ(sql(src_, "SELECT rel_path, priority FROM dirty_folders"), "big|100\n");
  EXPECT_EQ(sql(src_, "SELECT count(*) FROM files WHERE rel_path='big/new.txt'"), "0\n");

  // A pass whose id is no longer active writes nothing at all.
  auto stale = refresh_folder_in_background(dst_, "", {}, 7, pass_env_);
  // The active id is still 8, so this pass is stale from the start. Unlike one overtaken midway it
  // counts as a success, and it does not even create the database.
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(fs::exists(index_store::index_database_path(dst_)));
}

// "x" is both the shown folder and queued. Refreshing it as shown also settles its queue entry, so
// there are two change sets and not three, and the queue ends empty.
TEST_F(BackgroundPassTest, DirtyQueueDrainsAndShownFolderIsNotRefreshedTwice) {
  tmp_.write("src/x/a.txt", "a");
  tmp_.write("src/y/b.txt", "b");
  ASSERT_TRUE(index_store::queue_dirty_folder(src_, "x", 50).ok());
  ASSERT_TRUE(index_store::queue_dirty_folder(src_, "y", 50).ok());
  auto result = pass(src_, "x");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 2u);  // x, then y from the queue
  EXPECT_EQ((*result)[1].upserted.at(0).relPath, "y/b.txt");
  EXPECT_EQ(sql(src_, "SELECT count(*) FROM dirty_folders"), "0\n");
}

// Builds a request for both sides with id 7, the one the fixture made active, and without a file
// type restriction.
BackgroundRefreshInput input_for(const std::string& src, const std::string& dst,
                                 const std::string& rel, const std::string& query) {
  BackgroundRefreshInput input;
  input.roots = {src, dst};
  input.rel = rel;
  input.query = parse_search_query(query);
  input.file_type_filter = "all";
  input.request_id = 7;
  return input;
}

// The destination has no folder "only". The pass still succeeds and answers with one mutation set
// for each side, source first.
TEST_F(BackgroundPassTest, ADestinationLackingTheShownFolderStillAnswers) {
  tmp_.write("src/only/report.txt", "r");
  tmp_.write("dst/other/x.txt", "x");
  ASSERT_TRUE(index_store::queue_dirty_folder(dst_, "other", 80).ok());
  auto result = refresh_background_indexes(input_for(src_, dst_, "only", "report"), pass_env_);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_TRUE((*result)[0].is_source);
  ASSERT_EQ((*result)[0].upserted.size(), 1u);
  EXPECT_EQ((*result)[0].upserted[0].rel_path, "only/report.txt");
  EXPECT_FALSE((*result)[1].is_source);
  EXPECT_EQ(sql(dst_, "SELECT count(*) FROM dirty_folders"), "0\n");  // the queue still drained

  // A query of blanks asks for no search results, so the refresh succeeds with no mutation sets at
  // all.
  auto quiet = refresh_background_indexes(input_for(src_, dst_, "only", "  "), pass_env_);
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->empty());
}

// Sides on two devices run at once; a side that ends abnormally fails the pass by its name, and
// the other side's work stays stored.
TEST_F(BackgroundPassTest, SidesOnTwoDevicesRunApartAndAPanicIsNamed) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  // The process id in the name keeps test runs that overlap from sharing the directory.
  const fs::path other = fs::path("/dev/shm") / ("kel-bg-" + std::to_string(::getpid()));
  fs::create_directories(other / "only");
  // Removes the directory on every way out of the test, including the skip just below and a failed
  // ASSERT, which returns early.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{other};
  if (platform::same_volume(other, dst_)) GTEST_SKIP() << "/dev/shm is on the same device";
  tmp_.write("src/only/report.txt", "r");
  const std::string dst_other = other.string();
  pass_env_.provider_for = [this, dst_other](std::string_view root)
      -> std::shared_ptr<index_store::IndexChangeProvider> {
    // Throws where a provider would normally be returned, and for one root only, so the other side
    // runs its full course.
    if (root == dst_other) throw std::runtime_error("boom");
    return provider_;
  };
  auto result = refresh_background_indexes(input_for(src_, dst_other, "only", "report"), pass_env_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Destination index refresh panicked");
  // The failure of one side does not undo the other: the source's file is in its index although
  // the pass as a whole reports an error.
  EXPECT_EQ(sql(src_, "SELECT count(*) FROM files WHERE rel_path='only/report.txt'"), "1\n");

  // With the roots exchanged the same exception must be reported under the source's name.
  auto swapped = refresh_background_indexes(input_for(dst_other, src_, "only", "report"), pass_env_);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "Source index refresh panicked");
}

// Builds one change set from pairs of path and folder flag. The item's name is the part after the
// last slash, so "docs/report.txt" is named "report.txt"; a path without a slash is its own name.
FolderRefreshChanges changes(std::vector<std::pair<std::string, bool>> items,
                             std::vector<std::string> deleted = {},
                             std::vector<std::string> prefixes = {}) {
  FolderRefreshChanges c;
  for (auto& [rel, folder] : items) {
    const auto slash = rel.rfind('/');
    c.upserted.push_back(index_store::make_search_item(
        slash == std::string::npos ? rel : rel.substr(slash + 1), rel, folder, 3, 100));
  }
  c.deleted_paths = std::move(deleted);
  c.deleted_prefixes = std::move(prefixes);
  return c;
}

TEST(BackgroundMutations, Cases) {
  const ParsedSearchQuery report = parse_search_query("report");
  const std::vector<FolderRefreshChanges> none;
  auto empty = build_background_mutations("/s", true, none, report, "all", "");
  EXPECT_TRUE(empty.is_source);
  EXPECT_TRUE(empty.upserted.empty() && empty.deleted_paths.empty() && empty.deleted_prefixes.empty());

  // Each entry tests one rule for the scope "docs" and the query "report": "other/report.txt" lies
  // outside the scope, "docs/plan.txt" does not match, "docs/Report.txt" differs from
  // "docs/report.txt" by case and stays separate, and the folder "docs/reports" matches like a
  // file.
  const std::vector<FolderRefreshChanges> sets{
      changes({{"docs/report.txt", false}, {"other/report.txt", false}, {"docs/plan.txt", false}},
              {"other/report_old.txt", "docs/a"}, {"docs/gone"}),
      changes({{"docs/report.txt", false}, {"docs/Report.txt", false}, {"docs/reports", true}},
              {"docs/a"}, {"docs/gone"})};
  auto later = sets;  // the later report of a path wins (told apart by its minute)
  later[1].upserted[0].modifiedMinute = 555;
  auto m = build_background_mutations("/d", false, later, report, "all", "docs");
  std::vector<std::string> keys;
  for (const auto& h : m.upserted) keys.push_back(h.rel_path);
  // Sorted because the order of the results is not part of the test. Capital R sorts before small
  // r by byte value.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"docs/Report.txt", "docs/report.txt", "docs/reports"}));
  for (const auto& h : m.upserted) {
    // These sets are from the destination, so only that side's flag and path are filled, the path
    // being the root, a slash and the relative path.
    EXPECT_FALSE(h.source_exists);
    EXPECT_TRUE(h.destination_exists);
    EXPECT_FALSE(h.source_path);
    EXPECT_EQ(*h.destination_path, "/d/" + h.rel_path);
    if (h.rel_path == "docs/report.txt") {
      EXPECT_EQ(h.modified_minute, 555);
    }
  }
  // Deletions are not filtered: "other/report_old.txt" is outside the scope and "docs/a" does not
  // match the query, yet both are passed on. Repeats across the sets are dropped, and the first
  // appearance fixes the order.
  EXPECT_EQ(m.deleted_paths, (std::vector<std::string>{"other/report_old.txt", "docs/a"}));
  EXPECT_EQ(m.deleted_prefixes, (std::vector<std::string>{"docs/gone"}));

  auto images = build_background_mutations("/d", false, later, report, "image", "docs");
  EXPECT_TRUE(images.upserted.empty());  // no folder under "image", and no .txt either

  auto json = background_mutation_json(m);
  // Checks that the JSON keeps its keys in the order written, by looking at the first key of each
  // object.
  EXPECT_EQ(json.begin().key(), "isSource");
  EXPECT_EQ(json["upserted"][0].begin().key(), "name");
}

// Drives the command from the JSON request to the reply. A request that cannot be read is turned
// into a failed answer with the prefix "request: ", so that the tests can tell it from a refusal
// by the command itself.
class BackgroundCommandTest : public BackgroundPassTest {
 protected:
  commands::RecordingReply::Answer run(const nlohmann::json& request) {
    auto read = read_background_index_request(request);
    if (!read.ok()) return {false, {}, "request: " + read.error()};
    auto reply = std::make_shared<commands::RecordingReply>();
    refresh_analyzer_background_index_command(reply, *read);
    // The answer may come from another thread, so it is waited for, up to 60 seconds. When none
    // comes, the expectation fails and the test goes on with a default answer.
    auto answer = reply->wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(answer);
    return answer.value_or(commands::RecordingReply::Answer{});
  }
  nlohmann::json request(nlohmann::json extra) {
    nlohmann::json r = {{"config", {{"backup_paths", {{{"source", src_}, {"destination", dst_}}}}}}};
    // request({}) passes a JSON null, which update would reject with an exception, so only an
    // object is merged.
    if (extra.is_object()) r.update(extra);
    return r;
  }
};

// A refused request must not supersede a refresh that is running, so the active id, set to 3
// before each case, must still be 3 afterwards. The cases cover paths that climb upwards, a task
// that does not exist (index 5 is reported as task 6), a null id, and the id given under both of
// its spellings.
TEST_F(BackgroundCommandTest, RefusedRequestsLeaveTheActiveIdAlone) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"relPath", "a\\..\\b/./c"}, {"requestId", 9}}, "Invalid analyzer path."},
      {{{"searchRelPath", "../x"}, {"requestId", 9}}, "Invalid analyzer path."},
      {{{"taskIndex", 5}, {"requestId", 9}}, "Analyzer task 6 does not exist."},
      {{{"requestId", nullptr}}, "request: "},
      {{{"requestId", 1}, {"request_id", 1}}, "request: duplicate field"},
  };
  for (const auto& [extra, error] : cases) {
    ACTIVE_INDEX_REFRESH_ID.store(3);
    auto answer = run(request(extra));
    EXPECT_FALSE(answer.ok) << extra.dump();
    // Compares the beginning only, so the bare "request: " accepts whatever reason follows it.
    EXPECT_EQ(answer.error.rfind(error, 0), 0u) << answer.error;
    EXPECT_EQ(ACTIVE_INDEX_REFRESH_ID.load(), 3u);
  }
  // A request given as an array of positional values is refused too; it has to be an object.
  EXPECT_FALSE(read_background_index_request(nlohmann::json::array(
                                                 {request({})["config"], 0, "", 1, "", "", "", 8}))
                   .ok());
}

// Runs the command three times over the same folders. The first answer finds one match on each
// side and makes the request's id the active one.
TEST_F(BackgroundCommandTest, AnswersTwoMutationsForAQuery) {
  tmp_.write("src/report_a.txt", "a");
  tmp_.write("dst/report_b.txt", "b");
  auto answer = run(request({{"query", "report"}, {"requestId", 11}, {"fileType", "image"}}));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(ACTIVE_INDEX_REFRESH_ID.load(), 11u);
  const auto& m = answer.value["mutations"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["isSource"], true);
  EXPECT_EQ(m[0]["upserted"].size(), 1u);  // "fileType" is not read: the filter is "all"
  EXPECT_EQ(m[1]["upserted"][0]["rel_path"], "report_b.txt");

  // One matching file goes and another comes between the requests: the second answer must name the
  // old one as deleted and the new one as upserted.
  fs::remove(tmp_ / "src/report_a.txt");
  tmp_.write("src/report_c.txt", "c");
  answer = run(request({{"query", "report"}, {"requestId", 12}}));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["mutations"][0]["deletedPaths"], nlohmann::json::array({"report_a.txt"}));
  EXPECT_EQ(answer.value["mutations"][0]["upserted"][0]["rel_path"], "report_c.txt");

  // With neither a query nor an id the command still succeeds: the mutations are an empty array,
  // not null, and the missing id is taken as 0 and becomes the active one.
  answer = run(request({}));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["mutations"], nlohmann::json::array());
  EXPECT_EQ(ACTIVE_INDEX_REFRESH_ID.load(), 0u);
}

}  // namespace
}  // namespace kel::analyzer
