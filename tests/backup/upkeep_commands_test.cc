/*
 * Calls the maintenance commands directly and checks their replies together with what they leave
 * on disk, on the console and in the central log. The commands get little more than a config, so
 * the fixture redirects the state they find on their own: APPDATA, the log folder and the event
 * sink. Backup trees live in a second temp folder, so a walk over a destination never meets the
 * profile or the log. The reader of failed items needs none of this and is tested without the
 * fixture.
 */
#include "backup/upkeep_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/profile_commands.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::read_file;
using kel::testing::TempDir;

class UpkeepCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (data_ / "appdata").string());
    set_central_log_folder(data_.path());
    events_ = std::make_shared<RecordingEventSink>();
    set_event_sink(events_);
  }
  // The sink and log folder are process-wide. They are reset here, before the members are
  // destroyed, so that no later test writes into a deleted folder or to this test's sink.
  void TearDown() override {
    set_event_sink(nullptr);
    set_central_log_folder({});
  }
  std::vector<std::string> console() const {
    std::vector<std::string> out;
    for (const auto& p : events_->payloads_of("console_log")) out.push_back(p.get<std::string>());
    return out;
  }

  TempDir data_;
  TempDir dir_;
  kel::testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> events_;
};

TEST_F(UpkeepCommands, DeleteOldestPurgesTrimmedDestinationsOfEveryRow) {
  dir_.write("d1/a.txt", "a");
  dir_.write("d1/a_2024.01.01_00.00.00.txt", "v");
  dir_.write("d2/b_2024.01.01_00.00.00.txt", "v");
  dir_.write("d2/b_2024.01.02_00.00.00.txt", "v");
  BackupConfig config;
  // With a limit of 1, the current a.txt fills the only layer in d1, so its one version goes. In
  // d2 there is no b.txt, so one of the two versions stays. One removal in each folder makes the 2
  // in the message.
  config.max_ver = 1;
  // The blanks around the first path must be trimmed for d1 to be found, and its false flag does
  // not exclude the row. The last row is blank after trimming and adds nothing.
  config.backup_paths = {{"s", "  " + (dir_ / "d1").string() + " ", false, std::nullopt},
                         {"s", (dir_ / "d2").string(), true, std::nullopt},
                         {"s", "   ", true, std::nullopt}};
  auto reply = delete_oldest_command(config);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The reply carries no data; the count is sent as a console event.
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(console(), std::vector<std::string>{"Purged 2 redundant historic layer(s)."});
  EXPECT_FALSE(fs::exists(dir_ / "d1/a_2024.01.01_00.00.00.txt"));
  // Both of b's versions carry the same minute: one of them stays.
  EXPECT_NE(fs::exists(dir_ / "d2/b_2024.01.01_00.00.00.txt"),
            fs::exists(dir_ / "d2/b_2024.01.02_00.00.00.txt"));
}

TEST_F(UpkeepCommands, CleanupOneOldestVersionUsesTheRowAsStored) {
  dir_.write("d/a_2024.01.01_00.00.00.txt", "v");
  BackupConfig config;
  config.backup_paths = {{"s", (dir_ / "d").string(), false, std::nullopt},
                         {"s", (dir_ / "d").string() + " ", true, std::nullopt}};

  // Rows count from 0, so 2 is one past the last of the two rows.
  auto missing_row = cleanup_one_oldest_version_command(config, 2);
  ASSERT_FALSE(missing_row.ok());
  EXPECT_EQ(missing_row.error(), "Backup task not found.");

  // The blank after the name is part of the path, which does not exist.
  auto untrimmed = cleanup_one_oldest_version_command(config, 1);
  // A folder that does not exist gives a successful reply with a message, not an error.
  ASSERT_TRUE(untrimmed.ok());
  EXPECT_EQ(*untrimmed, "No historical version was found to delete.");

  // This call comes last because it removes the only version. The count of 1 also shows that the
  // two calls before it left the file alone.
  auto done = cleanup_one_oldest_version_command(config, 0);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, "Deleted the oldest historical layer: 1 file(s) removed from " +
                       (dir_ / "d").string() + ".");
}

TEST_F(UpkeepCommands, PreflightAnswersItemsAsJson) {
  dir_.mkdir("s");
  BackupConfig config;
  // The source is an empty folder, hence 0 required bytes, and the destination has not been
  // created, which still counts as ready.
  config.backup_paths = {{(dir_ / "s").string(), (dir_ / "d").string(), true, std::nullopt}};
  auto reply = backup_preflight_command(config);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->is_array());
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["status"], "ready");
  EXPECT_EQ((*reply)[0]["requiredBytes"], 0);
  EXPECT_TRUE((*reply)[0]["currentIdentity"].is_object());
}

TEST_F(UpkeepCommands, ConfigureSchedulerSavesTheProfileFirst) {
  // No crontab program at all: disabling still succeeds, and the profile is on disk.
  env_.set("PATH", (dir_ / "no-bin").string());
  BackupConfig config;
  config.scheduler = "Not Set";
  config.backup_paths = {{"/s", "/d", true, std::nullopt}};
  auto off = configure_scheduler_command(config);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(*off, "Scheduler disabled (crontab).");
  auto saved = commands::read_profile();
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(saved->has_value());
  // The first star opens the result, the second the optional profile inside it.
  EXPECT_EQ(**saved, config);

  // Turning a schedule on needs crontab, so the missing program that did not matter for "Not Set"
  // is now an error.
  config.scheduler = "Daily";
  auto on = configure_scheduler_command(config);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(), "The crontab program was not found. Install cron to schedule backups.");
}

TEST_F(UpkeepCommands, ConfigureSchedulerStopsWhenTheProfileCannotBeWritten) {
  // A plain file takes the name of the folder, so the folder cannot be created and saving the
  // profile fails.
  data_.write("appdata/kelVORANT", "a file where the data folder belongs");
  BackupConfig config;
  config.scheduler = "Not Set";
  auto reply = configure_scheduler_command(config);
  ASSERT_FALSE(reply.ok());
  // No console event and an empty log: the command ended at the failed save.
  EXPECT_TRUE(console().empty());
  EXPECT_EQ(read_file(central_log_path()), "");
}

TEST_F(UpkeepCommands, RetryAnswersTheSummaryInItsKeyOrder) {
  auto reply = retry_failed_backup_items_command({});
  ASSERT_TRUE(reply.ok());
  // Comparing the dumped text instead of parsed values makes the order of the keys part of the
  // check.
  EXPECT_EQ(reply->dump(),
            R"({"total_processed":0,"success_count":0,"version_created_count":0,"fail_count":0,)"
            R"("copied_bytes":0,"new_file_count":0,"changed_file_count":0,"failed_items":[]})");
}

TEST(ReadFailedItems, BothFormsAndErrors) {
  // An item is either an object with named keys or an array read by position: task index, source,
  // destination, category, error.
  auto items = read_failed_items_value(commands::Json::parse(
      R"([{"task_index":1,"source":"s","destination":"d","category":"locked","error":"e"},
          [2,"s2","d2","copy_error","e2"]])"));
  ASSERT_TRUE(items.ok()) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].destination, "d2");
  // The outer value must be an array, and an object item that lacks keys is refused, not filled
  // with defaults.
  EXPECT_FALSE(read_failed_items_value(commands::Json::parse(R"({"a":1})")).ok());
  EXPECT_FALSE(read_failed_items_value(commands::Json::parse(R"([{"source":"s"}])")).ok());
}

}  // namespace
}  // namespace kel::backup
