/*
 * Checks how index state is reported for a source and destination pair and how the clear commands
 * remove it, on real folders in a temporary tree. The fixture sets up the folders, the environment
 * and a recording event sink; each test then builds indexes through the scan and persist calls and
 * reads back status, replies, files on disk and logged lines. The sink is installed globally, so
 * the fixture also takes it out again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "analyzer/index_clear.h"
#include "analyzer/index_health.h"
#include "backup/destination_lock.h"
#include "index_store/dirty_queue.h"
#include "index_store/folder_scan.h"
#include "index_store/index_paths.h"
#include "index_store/snapshot_persist.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;

class IndexHealthTest : public ::testing::Test {
 protected:
  // The two variables are redirected before any index is built, so per-user paths derived from
  // them land in the temporary tree.
  IndexHealthTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    src_ = tmp_.mkdir("src").string();
    dst_ = tmp_.mkdir("dst").string();
    tmp_.write("src/a.txt", "a");
    tmp_.write("dst/a.txt", "a");
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
  }
  // The sink is process-wide; without this reset, events from later tests would still go to this
  // test's recorder.
  ~IndexHealthTest() override { set_event_sink(nullptr); }

  // An ASSERT here returns from this helper only, so the calling test keeps running after a
  // failure.
  void index(const std::string& root) {
    auto snapshot = index_store::scan_tree_snapshot(root);
    ASSERT_TRUE(snapshot.ok());
    ASSERT_TRUE(index_store::persist_volume_snapshot(root, *snapshot).ok());
  }

  BackupConfig config() const {
    BackupConfig c;
    c.backup_paths = {{src_, dst_}};
    return c;
  }

  // Declared before env_ so that it is built first and destroyed last: the folders outlive the
  // environment changes that point into them.
  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::string src_, dst_;
  std::shared_ptr<RecordingEventSink> sink_;
};

TEST_F(IndexHealthTest, ReadyStaleAndError) {
  struct Case {
    std::string source, destination;
    bool index_source, index_destination;
    std::string status, detail;
  };
  const std::string missing = (tmp_ / "missing").string();
  const std::string gone = (tmp_ / "gone").string();
  // The rows share one set of folders and build on each other: the first needs nothing indexed,
  // the second only the source, the third both. Moving the "ready" row up would break the stale
  // ones. In the fourth row dst_ is already indexed, so only the SRC part appears; with both roots
  // gone the two parts are joined by " | ".
  const Case cases[] = {
      {src_, dst_, false, false, "stale", "Not indexed yet: searching by walking the folders."},
      {src_, dst_, true, false, "stale", "Not indexed yet: searching by walking the folders."},
      {src_, dst_, true, true, "ready", "Index is ready."},
      {missing, dst_, false, false, "error", "SRC: Index root is unavailable: " + missing},
      {missing, gone, false, false, "error",
       "SRC: Index root is unavailable: " + missing + " | DST: Index root is unavailable: " + gone},
  };
  for (const auto& c : cases) {
    if (c.index_source) index(c.source);
    if (c.index_destination) index(c.destination);
    AnalyzerIndexHealth h = check_index_health(c.source, c.destination);
    EXPECT_EQ(h.status, c.status) << c.source << " " << c.destination;
    EXPECT_EQ(h.detail, c.detail);
  }
  // A queued folder makes a ready index stale again.
  ASSERT_TRUE(index_store::queue_dirty_folder(dst_, "", 100).ok());
  // Only the destination has a queued folder, so one side is enough to lose "ready".
  EXPECT_EQ(check_index_health(src_, dst_).status, "stale");

  // Compared as dumped text, so the order of the keys counts as well as their values.
  auto reply = analyzer_index_health_command(config(), 0);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->dump(),
            "{\"status\":\"stale\",\"detail\":\"Index needs a background refresh or rebuild.\"}");
  // Indexes start at 0 but messages count from 1, so index 1 is reported as task 2.
  auto out_of_range = analyzer_index_health_command(config(), 1);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error(), "Analyzer task 2 does not exist.");
}

TEST_F(IndexHealthTest, ClearRemovesDatabasesAndLegacyFiles) {
  index(src_);
  index(dst_);
  tmp_.write("dst/.backup_index.json", "{}");
  ACTIVE_INDEX_REFRESH_ID.store(5);
  auto reply = clear_index_command(config());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Two databases plus the legacy JSON file in the destination make 3.
  EXPECT_EQ(reply->get<std::uint64_t>(), 3u);
  EXPECT_FALSE(fs::exists(index_store::index_database_path(src_)));
  EXPECT_FALSE(fs::exists(index_store::index_database_path(dst_)));
  EXPECT_FALSE(fs::exists(tmp_ / "dst/.backup_index.json"));
  EXPECT_NE(ACTIVE_INDEX_REFRESH_ID.load(), 5u);  // a running background pass stops
  auto lines = sink_->payloads_of("console_log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "System database logs and target indices cleared cleanly. Removed 3 file(s).");

  // The first clear left no index files, so this one logs 0 of them next to the 4 returned by the
  // callback.
  auto both = clear_index_and_thumbnail_command(config(), [] { return Result<std::uint64_t>(4u); });
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->get<std::uint64_t>(), 4u);
  EXPECT_EQ(sink_->payloads_of("console_log").back(),
            "Indices and thumbnail cache cleared cleanly. Removed 0 index file(s) and 4 thumbnail "
            "file(s).");
}

TEST_F(IndexHealthTest, HeldBackupLockRemovesNothing) {
  index(src_);
  index(dst_);
  // Only the destination is locked, yet the source database must survive too: the clear is refused
  // as a whole. The named result keeps the lock object in scope through both calls.
  auto held = backup::lock_destinations({dst_});
  ASSERT_TRUE(held.ok()) << held.error();
  bool thumbnails_touched = false;
  auto reply = clear_index_and_thumbnail_command(config(), [&] {
    thumbnails_touched = true;
    return Result<std::uint64_t>(0u);
  });
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Backup already running");
  // The refusal has to come before the thumbnail callback runs, not after it.
  EXPECT_FALSE(thumbnails_touched);
  auto plain = clear_index_command(config());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Backup already running");
  EXPECT_TRUE(fs::exists(index_store::index_database_path(src_)));
  EXPECT_TRUE(fs::exists(index_store::index_database_path(dst_)));
  EXPECT_TRUE(sink_->payloads_of("console_log").empty());
}

}  // namespace
}  // namespace kel::analyzer
