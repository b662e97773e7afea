/*
 * Runs the duplicate-scan commands inside the test process against a temporary folder and checks
 * their replies, error texts and console lines. The fixture installs a recording event sink before
 * a test body runs and clears it afterwards, because the commands take no sink argument and report
 * through the installed one. Requests come from one helper with a fixed three-entry task list, so
 * the task index and the side text alone decide which folder a command works on. The checkpoint
 * test writes files straight into that folder and watches how the check command's answer changes.
 */
#include "duplicates/scan_commands.h"

#include <gtest/gtest.h>

#include "duplicates/checkpoint_file.h"
#include "scan_test_support.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;

class ScanCommandsTest : public testing::ScanTest {
 protected:
  ScanCommandsTest() {
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
    dst_ = tmp_.mkdir("dst");
  }
  ~ScanCommandsTest() override { set_event_sink(nullptr); }

  ScanDuplicatesRequest request(std::uint64_t task_index, std::string side,
                                std::optional<std::string> rel = {}) const {
    ScanDuplicatesRequest r;
    // Index 0 names a folder outside the temporary tree, index 1 has both sides, and index 2 has a
    // destination of two spaces. Valid indexes are therefore 0 to 2, and the tests use 4 for a
    // task that is not there.
    r.config.backup_paths = {BackupPath{"/nowhere-a", "", true, {}},
                             BackupPath{root_.string(), dst_.string(), true, {}},
                             BackupPath{root_.string(), "  ", true, {}}};
    r.task_index = task_index;
    r.side = std::move(side);
    r.rel_path = std::move(rel);
    return r;
  }
  std::vector<std::string> console() const {
    std::vector<std::string> lines;
    for (const auto& p : sink_->payloads_of("console_log")) lines.push_back(p.get<std::string>());
    return lines;
  }

  std::shared_ptr<RecordingEventSink> sink_;
  fs::path dst_;
};

TEST_F(ScanCommandsTest, SideTextsChooseTheDestinationOnlyWhenTheyNameIt) {
  // The text is trimmed and compared without regard to case, and whatever is not recognised falls
  // back to the source, even the near miss "dest". The third entry starts with a UTF-8 em space,
  // so trimming must cover more than ASCII blanks. Its literal is split because "\x83d" would be
  // read as one longer hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {" DST ", "destination"},
      {"Destination", "destination"},
      {"\xE2\x80\x83"
       "dst",
       "destination"},
      {"dest", "source"},
      {"target", "source"},
      {"", "source"},
      {"source", "source"},
  };
  std::vector<BackupPath> tasks = {BackupPath{"S", "D", true, {}}};
  for (const auto& [side, label] : cases) {
    auto r = resolve_side_root(tasks, 0, side);
    ASSERT_TRUE(r.ok()) << side;
    EXPECT_EQ(r->label, label) << side;
    EXPECT_EQ(r->root, std::string(label) == "source" ? "S" : "D") << side;
  }
  // Indexes count from zero but messages from one, so index 4 is reported as task 5.
  auto missing =
      resolve_side_root(std::vector<BackupPath>(3, BackupPath{"S", "D", true, {}}), 4, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Analyzer task 5 does not exist.");
}

TEST_F(ScanCommandsTest, ScanNamesTheRequestedTaskAndPrintsTheCleanedPath) {
  write("x/a.txt", "same");
  write("y/b.txt", "same");
  // The printed path turns the backslash into a slash and drops ".." instead of resolving it:
  // "a\b/../c" becomes /a/b/c, not /a/c. The path does not narrow the scan, since the files in x
  // and y are still counted.
  auto reply = scan_duplicates_command(request(2, "source", "a\\b/../c"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["total_duplicate_groups"], 1);
  EXPECT_EQ((*reply)["task_index"], 2);
  // In sorted order "categories" would come first, so this holds only while the reply keeps the
  // order in which its keys were inserted.
  EXPECT_EQ(reply->begin().key(), "task_index");
  EXPECT_EQ((*reply)["categories"].size(), 4u);
  EXPECT_EQ(console(), (std::vector<std::string>{
                           "Clean Duplicate: scanning Task 3, side source, path /a/b/c.",
                           "Clean Duplicate: scanned 2 files, found 1 duplicate groups."}));
  EXPECT_FALSE(sink_->payloads_of("duplicate_scan_progress").empty());
}

TEST_F(ScanCommandsTest, ErrorsComeBeforeOrAfterTheFirstLineAsTheyArise) {
  // The task lookup fails before the "scanning" line is printed, so the console stays empty.
  auto bad_task = scan_duplicates_command(request(4, "source"));
  ASSERT_FALSE(bad_task.ok());
  EXPECT_EQ(bad_task.error(), "Analyzer task 5 does not exist.");
  EXPECT_TRUE(console().empty());

  // With the destination gone the task still resolves. The first console line is therefore out
  // before the scan finds that the folder is missing, and no closing line follows.
  fs::remove(dst_);
  auto scan = scan_duplicates_command(request(1, "dst"));
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error(), "Duplicate scan folder does not exist: " + dst_.string());
  EXPECT_EQ(
      console(),
      (std::vector<std::string>{"Clean Duplicate: scanning Task 2, side destination, path /."}));
  auto check = check_duplicate_checkpoint_command(request(1, "dst"));
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), "Duplicate scan folder does not exist: " + dst_.string());
}

TEST_F(ScanCommandsTest, CheckpointCheckAnswersOnlyForAUsableCheckpointOfThisRoot) {
  const std::string empty = R"({"has_checkpoint":false,"resume_position":null,"scanned_count":0})";
  // Returns the error text in place of the JSON on failure, so the comparison at the call shows
  // what went wrong.
  auto check = [&] {
    auto r = check_duplicate_checkpoint_command(request(1, "source"));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->dump() : r.error();
  };
  EXPECT_EQ(check(), empty);
  // An empty file and an object without fields both count as no checkpoint and are not reported as
  // errors.
  write(".duplicate_checkpoint.json", "");
  EXPECT_EQ(check(), empty);
  write(".duplicate_checkpoint.json", "{}");
  EXPECT_EQ(check(), empty);
  // The stored root is compared as text: a trailing slash names the same folder but makes the
  // checkpoint unusable.
  ASSERT_TRUE(
      write_duplicate_checkpoint(root_, {root_.string() + "/", std::nullopt, 3, 0, {}}).ok());
  EXPECT_EQ(check(), empty);
  // A missing last path does not make a checkpoint unusable; it is answered as null beside the
  // count.
  ASSERT_TRUE(write_duplicate_checkpoint(root_, {root_.string(), std::nullopt, 3, 0, {}}).ok());
  EXPECT_EQ(check(), R"({"has_checkpoint":true,"resume_position":null,"scanned_count":3})");
  const std::string last = (root_ / "a.txt").string();
  ASSERT_TRUE(write_duplicate_checkpoint(root_, {root_.string(), last, 7, 0, {}}).ok());
  EXPECT_EQ(check(),
            R"({"has_checkpoint":true,"resume_position":")" + last + R"(","scanned_count":7})");
  EXPECT_TRUE(fs::exists(checkpoint_path(root_)));  // never removed by the check
}

}  // namespace
}  // namespace kel::duplicates
