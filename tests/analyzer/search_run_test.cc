#include "analyzer/search_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "analyzer/search_commands.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/index_paths.h"
#include "index_store/index_search.h"
#include "index_store/query_cache.h"
#include "index_store/search_structure.h"
#include "index_store/snapshot_persist.h"
#include "platform/dir_list.h"
#include "shared/event_sink.h"
#include "shared/modified_minute.h"
#include "shared/run_state.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;

class SearchRunTest : public ::testing::Test {
 protected:
  SearchRunTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    context_.roots = {tmp_.mkdir("src").string(), tmp_.mkdir("dst").string()};
    context_.file_type_filter = "all";
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
    ACTIVE_SEARCH_ID.store(0);
  }
  ~SearchRunTest() override { set_event_sink(nullptr); }

  SearchPage search(std::string query) {
    context_.query = std::move(query);
    return run_analyzer_search(context_);
  }
  static std::set<std::string> rel_paths(const SearchPage& page) {
    std::set<std::string> out;
    for (const auto& h : page.items) out.insert(h.rel_path);
    return out;
  }
  // The Source side's index, built whole from its tree as it is now.
  void build_source_index() {
    auto snapshot = index_store::scan_tree_snapshot(context_.roots.source);
    ASSERT_TRUE(snapshot.ok());
    ASSERT_TRUE(index_store::persist_volume_snapshot(context_.roots.source, *snapshot).ok());
  }
  std::vector<nlohmann::json> events() const { return sink_->payloads_of("analyzer_search_result"); }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  AnalyzerSearchContext context_;
  std::shared_ptr<RecordingEventSink> sink_;
};

TEST_F(SearchRunTest, PagingAndFinalEvent) {
  for (int i = 0; i < 100; ++i) tmp_.write("src/d" + std::to_string(i % 7) + "/report_" + std::to_string(i) + ".pdf", "x");
  context_.request_id = 0;
  SearchPage first = search("report");
  EXPECT_EQ(first.items.size(), 80u);
  EXPECT_EQ(first.total, 100u);
  EXPECT_TRUE(first.has_more);
  auto ev = events();
  ASSERT_EQ(ev.size(), 101u);
  EXPECT_EQ(ev.back()["done"], true);
  EXPECT_EQ(ev.back()["totalMatches"], 100);
  EXPECT_EQ(ev.back()["hasMore"], true);
  EXPECT_TRUE(ev.back()["item"].is_null());
  context_.offset = 80;
  SearchPage more = search("report");
  EXPECT_EQ(more.items.size(), 20u);
  EXPECT_FALSE(more.has_more);
  EXPECT_EQ(search_limits(0, 80).candidate_cap, 1620u);
  EXPECT_EQ(search_limits(1920, 80).candidate_cap, 2000u);
  EXPECT_EQ(search_limits(0, 80).row_limit, 6480u);
}

TEST_F(SearchRunTest, ExactKeysAndBothSides) {
  tmp_.write("src/Report.pdf", "x");
  tmp_.write("src/report.pdf", "x");
  tmp_.write("dst/report.pdf", "x");
  SearchPage page = search("report");
  ASSERT_EQ(page.items.size(), 2u);
  for (const auto& h : page.items) {
    EXPECT_TRUE(h.source_exists) << h.rel_path;
    EXPECT_EQ(h.destination_exists, h.rel_path == "report.pdf");
    EXPECT_EQ(h.destination_path.has_value(), h.rel_path == "report.pdf");
  }
}

TEST_F(SearchRunTest, WalkFindsDeepMatchesAndSkipsLinks) {
  tmp_.write("src/a/b/c/d/deep-invoice.txt", "x");
  fs::create_symlink(tmp_ / "src/a", tmp_ / "src/a/b/loop");
  fs::create_symlink(tmp_ / "src/a/b/c/d/deep-invoice.txt", tmp_ / "src/invoice-link");
  SearchPage page = search("invoice");
  EXPECT_EQ(rel_paths(page), (std::set<std::string>{"a/b/c/d/deep-invoice.txt"}));
}

// The walk lists folders on several threads; a run that reaches the cap still gathers the hits a
// single depth-first walk (the last listed subfolder first) meets first, the same on every run.
TEST_F(SearchRunTest, CappedWalkGathersTheDepthFirstHits) {
  for (int f = 0; f < 30; ++f)
    for (int i = 0; i < 40; ++i)
      tmp_.write("src/g" + std::to_string(f % 3) + "/d" + std::to_string(f) + "/match_" +
                     std::to_string(i) + ".txt",
                 "x");
  const std::uint64_t cap = search_limits(0, 1).candidate_cap;  // 40 of the 1200 files
  context_.limit = 1;
  std::vector<std::string> expected;
  std::vector<std::pair<fs::path, std::string>> pending{{tmp_ / "src", ""}};
  while (!pending.empty() && expected.size() < cap) {
    auto [folder, rel] = pending.back();
    pending.pop_back();
    std::vector<platform::DirEntry> entries;
    ASSERT_FALSE(platform::list_folder(folder, entries, false));
    for (const auto& e : entries) {
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.kind == platform::EntryKind::folder) pending.emplace_back(folder / e.name, child);
      else if (expected.size() < cap) expected.push_back(child);
    }
  }
  const std::set<std::string> want(expected.begin(), expected.end());
  for (int round = 0; round < 5; ++round) {
    sink_->clear();
    SearchPage page = search("match");
    EXPECT_EQ(page.total, cap);
    std::set<std::string> got;
    for (const auto& ev : events())
      if (!ev["item"].is_null()) got.insert(ev["item"]["rel_path"].get<std::string>());
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// Every walked entry takes the exclusion test on its own, inside an excluded folder too.
TEST_F(SearchRunTest, WalkedEntriesAreJudgedByTheExclusions) {
  for (const char* rel : {"src/Logs/report.txt", "src/Blogs/report.txt", "src/a/report.bak",
                          "src/a/report.tmp", "src/a/b/report.txt", "src/keep/Logs/report.txt",
                          "src/x/report/inner.txt"})
    tmp_.write(rel, "x");
  fs::last_write_time(tmp_ / "src/a/b/report.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  context_.exclude_patterns = {"*.bak"};
  SearchPage page = search("report");
  EXPECT_EQ(rel_paths(page), (std::set<std::string>{"Blogs/report.txt", "a/b/report.txt",
                                                    "x/report", "x/report/inner.txt"}));
  for (const auto& h : page.items) {
    EXPECT_EQ(h.item_type, h.rel_path == "x/report" ? "DIR" : "FILE") << h.rel_path;
    auto minute = static_cast<std::int64_t>(
        modified_minute_or_zero(tmp_ / "src" / h.rel_path));
    EXPECT_EQ(h.modified_minute, minute) << h.rel_path;
    EXPECT_GT(h.modified_minute, 0) << h.rel_path;
  }
}

TEST_F(SearchRunTest, ScopeIsExact) {
  tmp_.write("src/Photos/a.jpg", "x");
  tmp_.write("src/photos/a.jpg", "x");
  tmp_.write("src/Photos2/a.jpg", "x");
  tmp_.write("src/Photos/2020/a.jpg", "x");
  context_.scope = "Photos";
  SearchPage page = search("a.jpg");
  EXPECT_EQ(rel_paths(page), (std::set<std::string>{"Photos/a.jpg", "Photos/2020/a.jpg"}));
  EXPECT_EQ(page.items.front().rel_path, "Photos/a.jpg");  // the direct child first
}

TEST_F(SearchRunTest, BuiltIndexAnswersForItsSide) {
  tmp_.write("src/indexed-only.txt", "x");
  ASSERT_NO_FATAL_FAILURE(build_source_index());
  fs::remove(tmp_ / "src/indexed-only.txt");
  tmp_.write("src/disk-only-indexed.txt", "x");
  EXPECT_EQ(rel_paths(search("indexed")), (std::set<std::string>{"indexed-only.txt"}));
}

// The user's patterns leave out rows of a built index as they leave out walked entries.
TEST_F(SearchRunTest, IndexRowsAreJudgedByTheExclusions) {
  for (const char* rel : {"src/old/report.txt", "src/old/deeper/report.txt", "src/gold/report.txt",
                          "src/a/report.bak", "src/a/report.txt"})
    tmp_.write(rel, "x");
  ASSERT_NO_FATAL_FAILURE(build_source_index());
  context_.exclude_patterns = {"*.bak", "old"};
  EXPECT_EQ(rel_paths(search("report")),
            (std::set<std::string>{"gold/report.txt", "a/report.txt"}));
}

// A built index whose query fails (here its search structure is damaged on disk) still answers
// for its side, from the in-memory snapshot of the same index, not from a walk of the disk.
TEST_F(SearchRunTest, FailingIndexQueryFallsBackToTheSnapshot) {
  tmp_.write("src/a/indexed-report.txt", "x");
  tmp_.write("src/b/Report-2.PDF", "x");
  tmp_.write("src/b/other.txt", "x");
  ASSERT_NO_FATAL_FAILURE(build_source_index());
  fs::remove(tmp_ / "src/a/indexed-report.txt");
  tmp_.write("src/disk-only-report.txt", "x");
  const std::set<std::string> want{"a/indexed-report.txt", "b/Report-2.PDF"};
  EXPECT_EQ(rel_paths(search("report")), want);
  // The structure the damage goes into: a first save leaves it to the builder, which the search
  // above started. It has to be done before the damage, whose shell holds no busy wait.
  index_store::wait_for_search_structure_builds();
  {
    auto conn = index_store::open_index_database(context_.roots.source);
    ASSERT_TRUE(conn.ok()) << conn.error();
    for (bool complete = false; !complete;) {
      auto step = index_store::build_search_structure_step(conn->db, 1000);
      ASSERT_TRUE(step.ok()) << step.error();
      complete = *step;
    }
  }

  const auto db = index_store::index_database_path(context_.roots.source);
  // Blocks cut to one byte, which no reader can take for a page. Random bytes were read as a
  // page that holds no match about once in a hundred runs, and the query then succeeded.
  const std::string damage = "sqlite3 '" + db.string() +
                             "' \"UPDATE file_search_data SET block=X'00' WHERE id>10\" 2>&1";
  ASSERT_EQ(std::system(damage.c_str()), 0);
  index_store::evict_index_query_cache(context_.roots.source);
  auto direct = index_store::search_index(context_.roots.source, {"report"}, "", 100);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(rel_paths(search("report")), want);
}

TEST_F(SearchRunTest, SupersededRunStaysQuiet) {
  tmp_.write("src/report.pdf", "x");
  context_.request_id = 5;
  ACTIVE_SEARCH_ID.store(6);
  SearchPage page = search("report");
  EXPECT_TRUE(page.items.empty());
  EXPECT_TRUE(events().empty());
  context_.request_id = 0;  // never superseded
  EXPECT_EQ(search("report").items.size(), 1u);
  EXPECT_EQ(search("  ").total, 0u);
  EXPECT_EQ(events().size(), 2u);  // the hit and the final event of the id-0 run only
}

// Two pages, each numbering in a range of its own: a later search of one page stops only that
// page's earlier search.
TEST_F(SearchRunTest, SearchesOfOtherRangesRunSideBySide) {
  tmp_.write("src/report.pdf", "x");
  const std::uint64_t tab_a = (std::uint64_t{7} << 32) + 1;
  const std::uint64_t tab_b = (std::uint64_t{8} << 32) + 1;
  set_active_search(tab_a);
  set_active_search(tab_b);
  set_active_search(3);
  struct Case {
    std::uint64_t id;
    bool active;
  };
  for (auto [id, active] : {Case{tab_a, true}, Case{tab_b, true}, Case{3, true},
                            Case{tab_a + 1, false}, Case{2, false}}) {
    EXPECT_EQ(is_search_active(id), active) << id;
  }
  context_.request_id = tab_a;
  EXPECT_EQ(search("report").items.size(), 1u);
  set_active_search(tab_a + 1);  // tab A's cancel
  EXPECT_FALSE(is_search_active(tab_a));
  EXPECT_TRUE(is_search_active(tab_b));
  EXPECT_TRUE(search("report").items.empty());
}

// A page's cancel and its next search are separate requests: the cancel may be carried out after
// the newer search has started. The newer search still runs to its final event, and an older
// search sent late does not take over.
TEST_F(SearchRunTest, ALateCancelOfAPageDoesNotStopItsNewerSearch) {
  tmp_.write("src/report.pdf", "x");
  const std::uint64_t range = std::uint64_t{9} << 32;
  set_active_search(range + 3);  // the newer search started
  set_active_search(range + 2);  // the cancel sent before it, carried out after
  set_active_search(range + 1);  // an older search that started late
  EXPECT_TRUE(is_search_active(range + 3));
  EXPECT_FALSE(is_search_active(range + 2));
  EXPECT_FALSE(is_search_active(range + 1));
  context_.request_id = range + 3;
  EXPECT_EQ(search("report").items.size(), 1u);
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back()["done"], true);
}

TEST_F(SearchRunTest, Commands) {
  tmp_.write("src/report.pdf", "x");
  AnalyzerSearchRequest request;
  request.config.backup_paths = {{context_.roots.source, context_.roots.destination}};
  request.query = " report ";
  request.request_id = 9;
  request.rel_path = "a//b";
  ACTIVE_SEARCH_ID.store(3);
  auto bad = analyzer_search_command(request);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid analyzer path.");
  EXPECT_EQ(ACTIVE_SEARCH_ID.load(), 3u);  // refused before the id is touched
  request.rel_path.reset();
  auto reply = analyzer_search_command(request);
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ(ACTIVE_SEARCH_ID.load(), 9u);
  EXPECT_EQ((*reply)[0].dump().substr(0, 60),
            "{\"name\":\"report.pdf\",\"rel_path\":\"report.pdf\",\"parent_rel_pat");
  auto more = load_more_search_results_command(request);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->at("total"), 0);  // the default filter "image" passes no pdf
  request.file_type_filter = "all";
  more = load_more_search_results_command(request);
  EXPECT_EQ(more->dump().substr(0, 10), "{\"items\":[");
  EXPECT_EQ(more->at("total"), 1);
  EXPECT_EQ(more->at("hasMore"), false);
}

}  // namespace
}  // namespace kel::analyzer
