/*
 * Checks the read-speed benchmark at three levels: the command that takes a config and a task
 * index, the walk that collects sample files, and the timed read of a single file. The folders are
 * real ones below a temporary directory, so links, empty files and sizes behave as on a user's
 * disk. Speeds depend on the machine, so they are only compared with zero, while file counts and
 * byte counts are exact.
 */
#include "tools/seek_read_benchmark.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/cold_read.h"
#include "support/temp_dir.h"

namespace kel::tools {
namespace {

namespace fs = std::filesystem;

BackupConfig config_of(std::vector<std::pair<std::string, std::string>> rows) {
  BackupConfig config;
  for (auto& [source, destination] : rows) {
    BackupPath p;
    p.source = source;
    p.destination = destination;
    p.enabled = false;  // a disabled row is measured like an enabled one
    config.backup_paths.push_back(p);
  }
  return config;
}

// Task indexes count from zero, so with a single row index 1 is already out of range.
TEST(SeekReadBenchmark, ATaskIndexPastTheRowsIsRefused) {
  auto reply = benchmark_seek_read_speed_command(config_of({{"/a", "/b"}}), 1);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Invalid task index.");
}

TEST(SeekReadBenchmark, SidesThatCannotBeSampledGiveZeroAndFalse) {
  testing::TempDir tmp;
  tmp.write("empty/a", "");
  tmp.write("empty/sub/b", "");
  tmp.mkdir("folders/x/y");
  tmp.write("outside/data.bin", std::string(4096, 'x'));
  tmp.mkdir("links");
  fs::create_symlink(tmp / "outside/data.bin", tmp / "links/file");
  fs::create_directory_symlink(tmp / "outside", tmp / "links/folder");
  tmp.write("data/one.bin", std::string(3000, 'y'));
  const std::string data = (tmp / "data").string();
  struct Case {
    std::string side;
    bool sampled;
  };
  // In order: a missing folder, a file instead of a folder, a tree holding only empty files, one
  // holding only folders, one holding only links, and an empty path. The last case is the
  // counterpart that works.
  const Case cases[] = {
      {(tmp / "missing").string(), false},
      {(tmp / "data/one.bin").string(), false},
      {(tmp / "empty").string(), false},
      {(tmp / "folders").string(), false},
      {(tmp / "links").string(), false},
      {"", false},
      {data, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    // The destination is the good folder in each case, so a failing source must neither turn the
    // reply into an error nor disturb the other side's figures.
    auto reply = benchmark_seek_read_speed_command(config_of({{c.side, data}}), 0);
    ASSERT_TRUE(reply.ok());
    const auto& j = reply.value();
    EXPECT_EQ(j["sourceSampled"], c.sampled);
    EXPECT_EQ(j["sourceBytesPerSecond"].get<double>() > 0, c.sampled);
    EXPECT_EQ(j["destinationSampled"], true) << "the other side is unaffected";
    EXPECT_GT(j["destinationBytesPerSecond"].get<double>(), 0);
  }
}

TEST(SeekReadBenchmark, TheWalkKeepsNonEmptyFilesAndNeverFollowsLinksBelowTheRoot) {
  testing::TempDir tmp;
  tmp.write("tree/a.bin", "a");
  tmp.write("tree/empty", "");
  tmp.write("tree/sub/b.bin", "b");
  tmp.write("outside/c.bin", "c");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree/link-folder");
  fs::create_symlink(tmp / "outside/c.bin", tmp / "tree/link-file");
  fs::create_directory_symlink(tmp / "tree", tmp / "root-link");

  auto found = collect_sample_files(tmp / "tree", 400);
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin"}));
  // The root itself may be a link.
  EXPECT_TRUE(measure_seek_read_speed((tmp / "root-link").string()).has_value());
}

TEST(SeekReadBenchmark, TheWalkStopsAtTheLimit) {
  testing::TempDir tmp;
  // 50 files more than the limit, so a walk that ignored the limit would return 450.
  for (int i = 0; i < 450; ++i) tmp.write("many/f" + std::to_string(i), "x");
  EXPECT_EQ(collect_sample_files(tmp / "many", kMaxSampleFiles).size(), 400u);
}

TEST(SeekReadBenchmark, ALargeFileIsReadForItsFirstEightMebibytesOnly) {
  testing::TempDir tmp;
  fs::path big = tmp / "big.bin";
  tmp.write("big.bin", "");
  // Growing the file by resize makes 100 MiB without writing them; 8388608 below is 8 * 1024 *
  // 1024.
  fs::resize_file(big, 100u * 1024 * 1024);
  auto read = platform::timed_cold_read(big, kMaxSampleBytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, 8388608u);
  EXPECT_GE(read->seconds, 0.0);

  tmp.write("small.bin", std::string(3000, 'z'));
  EXPECT_EQ(platform::timed_cold_read(tmp / "small.bin", kMaxSampleBytes)->bytes, 3000u);
  EXPECT_FALSE(platform::timed_cold_read(tmp / "empty.bin", kMaxSampleBytes));
  // The link points to the file that was read successfully above, so the refusal is due to the
  // link itself.
  fs::create_symlink(big, tmp / "link.bin");
  EXPECT_FALSE(platform::timed_cold_read(tmp / "link.bin", kMaxSampleBytes));
}

}  // namespace
}  // namespace kel::tools
