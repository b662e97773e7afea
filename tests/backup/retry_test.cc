/*
 * Retries failed copies on real files in temporary folders, then checks the returned summary, the
 * progress events, the files on disk and the saved list of failures. Items are handled in order,
 * and one that fails again is recorded in the summary while the rest go on. Afterwards the saved
 * list holds just the new failures, or is gone if the retry was given no items. When backup tasks
 * are passed along, an item's task index selects the one whose folder and recorded disk limit
 * where it may write.
 */
#include "backup/retry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/failed_files_list.h"
#include "backup/preflight.h"
#include "platform/volumes.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::read_file;
using kel::testing::TempDir;

class Retry : public ::testing::Test {
 protected:
  // APPDATA has to point into data_ before anything asks for the list's path, so that the tests
  // write and delete their own list and not the user's.
  void SetUp() override {
    env_.set("APPDATA", (data_ / "appdata").string());
    events_ = std::make_shared<RecordingEventSink>();
    set_event_sink(events_);
  }
  void TearDown() override { set_event_sink(nullptr); }

  FailedBackupItem item(const std::string& source, const std::string& destination,
                        std::string category = "copy_error", std::uint64_t task = 0) const {
    // The text "old error" differs from the messages expected later, so a match there shows that
    // the retry replaced the old error.
    return {task, source, destination, std::move(category), "old error"};
  }
  std::vector<nlohmann::json> progress() const {
    return events_->payloads_of("backup_retry_progress");
  }

  TempDir data_;
  TempDir dir_;
  kel::testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> events_;
};

TEST_F(Retry, EmptyListSendsNothingRemovesTheListAndAnswersZeros) {
  // An old list is put in place first, so that its removal by the empty retry can be seen.
  ASSERT_TRUE(write_failed_files_csv({item("a", "b")}).ok());
  ASSERT_TRUE(fs::exists(failed_files_csv_path()));
  auto summary = retry_failed_copies({});
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(backup_summary_to_json(*summary),
            R"({"total_processed":0,"success_count":0,"version_created_count":0,"fail_count":0,)"
            R"("copied_bytes":0,"new_file_count":0,"changed_file_count":0,"failed_items":[]})");
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fs::exists(failed_files_csv_path()));
}

TEST_F(Retry, SecondOfThreeFailsAndIsTheOnlyOneListedAfterwards) {
  dir_.write("src/a.txt", "aaaa");
  dir_.write("src/c.txt", "cc");
  const std::string missing = (dir_ / "src/b.txt").string();
  // The failing item stands in the middle to show that the loop carries on after it. Its index 7
  // and category "locked" are unusual on purpose: the index must survive, while the category is
  // set anew from this attempt.
  const std::vector<FailedBackupItem> items = {
      item((dir_ / "src/a.txt").string(), (dir_ / "dst/deep/a.txt").string()),
      item(missing, (dir_ / "dst/b.txt").string(), "locked", 7),
      item((dir_ / "src/c.txt").string(), (dir_ / "dst/c.txt").string()),
  };
  auto summary = retry_failed_copies(items);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->total_processed, 3u);
  EXPECT_EQ(summary->success_count, 2u);
  // A successful retry counts as a changed file, even though neither destination existed before.
  // The copied bytes are 4 + 2 = 6.
  EXPECT_EQ(summary->changed_file_count, 2u);
  EXPECT_EQ(summary->fail_count, 1u);
  EXPECT_EQ(summary->copied_bytes, 6u);
  EXPECT_EQ(summary->new_file_count, 0u);
  EXPECT_EQ(summary->version_created_count, 0u);
  ASSERT_EQ(summary->failed_items.size(), 1u);
  const auto& failed = summary->failed_items[0];
  EXPECT_EQ(failed.task_index, 7u);
  EXPECT_EQ(failed.source, missing);
  EXPECT_EQ(failed.error, "No such file or directory (os error 2)");
  EXPECT_EQ(failed.category, "copy_error");

  // The folder dst/deep did not exist, so the retry has to create missing parents.
  EXPECT_EQ(read_file(dir_ / "dst/deep/a.txt"), "aaaa");
  EXPECT_EQ(read_file(dir_ / "dst/c.txt"), "cc");
  EXPECT_FALSE(fs::exists(dir_ / "dst/b.txt"));

  auto events = progress();
  ASSERT_EQ(events.size(), 3u);
  // Percentages are cut to whole numbers: 100 / 3 gives 33 and 200 / 3 gives 66. The failed second
  // item moves the progress on like the others.
  const int percents[] = {33, 66, 100};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["current"], i + 1);
    EXPECT_EQ(events[i]["total"], 3);
    EXPECT_EQ(events[i]["percent"], percents[i]);
  }
  // The saved list and the summary must agree, since the file is what remains after the call.
  EXPECT_EQ(read_file(failed_files_csv_path()), failed_files_csv(summary->failed_items));
}

TEST_F(Retry, ReplacesTheDestinationWithoutKeepingAVersion) {
  dir_.write("src/f.txt", "new content");
  dir_.write("dst/f.txt", "old");
  dir_.write("dst/f_2024.01.01_00.00.00.txt", "older");
  auto summary =
      retry_failed_copies({item((dir_ / "src/f.txt").string(), (dir_ / "dst/f.txt").string())});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->success_count, 1u);
  EXPECT_EQ(read_file(dir_ / "dst/f.txt"), "new content");
  // Comparing the full set of names catches both a new version file and a leftover temporary one,
  // and shows that the older version was not removed.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir_ / "dst")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"f.txt", "f_2024.01.01_00.00.00.txt"}));
}

TEST_F(Retry, PathLengthIsCheckedAgainOnlyForPathTooLongItems) {
  dir_.write("src/ok.txt", "x");
  // 300 characters is more than the 255 bytes that common Linux file systems allow for one name.
  const std::string long_name(300, 'n');
  const std::string long_dst = (dir_ / "dst" / long_name).string();
  // The first item was once too long but now fits, so it is copied. The other two share one long
  // destination and differ in category alone, which decides whether the length check or the copy
  // itself reports the failure.
  auto summary = retry_failed_copies({
      item((dir_ / "src/ok.txt").string(), (dir_ / "dst/ok.txt").string(), "path_too_long"),
      item((dir_ / "src/ok.txt").string(), long_dst, "path_too_long"),
      item((dir_ / "src/ok.txt").string(), long_dst, "permission_denied"),
  });
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->success_count, 1u);
  ASSERT_EQ(summary->failed_items.size(), 2u);
  EXPECT_EQ(summary->failed_items[0].error,
            "Source or destination path still exceeds the path length limit.");
  EXPECT_EQ(summary->failed_items[0].category, "copy_error");
  // Without the check the copy itself runs and the file system refuses the name.
  EXPECT_EQ(summary->failed_items[1].error, "File name too long (os error 36)");
}

TEST_F(Retry, AFailedCopyLeavesThePreviousDestinationAndNoTemporaryFile) {
  dir_.mkdir("src/folder");  // a folder cannot be copied as a file
  dir_.write("dst/keep.txt", "previous");
  auto summary =
      retry_failed_copies({item((dir_ / "src/folder").string(), (dir_ / "dst/keep.txt").string())});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->fail_count, 1u);
  EXPECT_EQ(read_file(dir_ / "dst/keep.txt"), "previous");
  // The single entry is keep.txt; a temporary file left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dst"), fs::directory_iterator()), 1);
}

TEST_F(Retry, ALinkInsideTheTaskDestinationIsNeverFollowed) {
  dir_.write("src/a.txt", "a");
  dir_.mkdir("outside");
  dir_.mkdir("dst");
  // By its text, dst/sub/a.txt lies inside the task's destination, yet writing there would land in
  // outside. Comparing path text is therefore not enough, and the link itself has to be noticed.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "dst/sub");
  const BackupPath task{(dir_ / "src").string(), (dir_ / "dst").string(), true, std::nullopt};
  auto summary = retry_failed_copies(
      {item((dir_ / "src/a.txt").string(), (dir_ / "dst/sub/a.txt").string()),
       item((dir_ / "src/a.txt").string(), (dir_ / "elsewhere/a.txt").string())},
      {task});
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->failed_items.size(), 2u);
  EXPECT_EQ(summary->failed_items[1].error,
            "Destination lies outside its task's destination folder.");
  // An empty outside folder shows the link was not written through. The absence of elsewhere shows
  // that the refusal comes before any parent folder is created.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(Retry, ADestinationWithoutParentFails) {
  dir_.write("src/x", "x");
  auto summary = retry_failed_copies({item((dir_ / "src/x").string(), "/")});
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->failed_items.size(), 1u);
  EXPECT_EQ(summary->failed_items[0].error, "Destination has no parent directory.");
  EXPECT_EQ(summary->failed_items[0].category, "copy_error");
}

TEST_F(Retry, NeverWritesWhereTheRecordedDiskIsNoLongerMounted) {
  dir_.write("src/a.txt", "a");
  const std::string destination = (dir_ / "usb/backup/a.txt").string();
  // Taken from the volumes mounted now, so the record in `present` matches the disk that really
  // holds the temporary folder.
  const auto here = read_destination_identity(destination, platform::mounted_volumes());
  // Names the same folder as `present`, but its recorded mount point is not mounted. The path
  // alone could be written to, so only the identity can cause the refusal.
  BackupPath unplugged{"s", (dir_ / "usb/backup").string(), true,
                       DestinationIdentity{"/kel-test-unplugged-disk", "1234-ABCD", "USB", ""}};
  BackupPath present{"s", (dir_ / "usb/backup").string(), true, here};

  // Index 1 selects `unplugged` from the two tasks. The usb folder must not appear, so the disk is
  // checked before folders are made.
  auto refused = retry_failed_copies(
      {item((dir_ / "src/a.txt").string(), destination, "copy_error", 1)}, {present, unplugged});
  ASSERT_TRUE(refused.ok());
  ASSERT_EQ(refused->failed_items.size(), 1u);
  EXPECT_EQ(refused->failed_items[0].error, "Destination is not connected: " + destination);
  EXPECT_EQ(refused->failed_items[0].category, "disconnected");
  EXPECT_FALSE(fs::exists(dir_ / "usb"));

  // The same item of a task whose disk is where it was recorded, or of no known task, is copied.
  for (std::uint64_t task : {0, 5}) {
    auto copied =
        retry_failed_copies({item((dir_ / "src/a.txt").string(), destination, "copy_error", task)},
                            {present, unplugged});
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied->success_count, 1u) << task;
  }
}

TEST_F(Retry, AListThatCannotBeWrittenFailsTheRetry) {
  // The data folder's place is taken by a file, so the list cannot be written there.
  data_.write("appdata/kelVORANT", "not a folder");
  // The source is missing, so there is certain to be a failure to save. The write error then
  // becomes the result of the whole call and not one more failed item.
  auto summary = retry_failed_copies({item((dir_ / "nope").string(), (dir_ / "d/x").string())});
  ASSERT_FALSE(summary.ok());
  EXPECT_NE(summary.error().find("(os error"), std::string::npos) << summary.error();
}

}  // namespace
}  // namespace kel::backup
