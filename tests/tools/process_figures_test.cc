/*
 * Checks the arithmetic behind the memory and CPU figures and their JSON form. Most cases pass
 * figures in directly; the sampling test reads fake /proc files, so no result depends on the
 * machine running it.
 */
#include "tools/process_figures.h"

#include <gtest/gtest.h>

#include "support/fake_system_files.h"

namespace kel::tools {
namespace {

TEST(ProcessFigures, SuggestedThumbnailBudget) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::optional<platform::MemoryFigures> memory;
    std::uint64_t total_mb, available_mb, suggested;
  };
  // The suggestion is half of the available memory, kept between 384 and 2048 MB. 807403520 bytes
  // are exactly 770 MiB and give 385; one byte less rounds down to 769 and gives 384. 16384 would
  // give 8192 and is capped. Total memory has no influence, and missing figures give the minimum.
  const Case cases[] = {
      {std::nullopt, 0, 0, 384},
      {platform::MemoryFigures{0, 0}, 0, 0, 384},
      {platform::MemoryFigures{8 * 1024 * MiB - 1, 700 * MiB}, 8191, 700, 384},
      {platform::MemoryFigures{0, 807403519}, 0, 769, 384},
      {platform::MemoryFigures{0, 807403520}, 0, 770, 385},
      {platform::MemoryFigures{0, 1024 * MiB}, 0, 1024, 512},
      {platform::MemoryFigures{0, 4096 * MiB - 1}, 0, 4095, 2047},
      {platform::MemoryFigures{0, 16384 * MiB}, 0, 16384, 2048},
  };
  for (const auto& c : cases) {
    auto info = memory_info_from(c.memory);
    EXPECT_EQ(info.total_mb, c.total_mb);
    EXPECT_EQ(info.available_mb, c.available_mb);
    EXPECT_EQ(info.suggested_thumbnail_max_mb, c.suggested);
  }
  EXPECT_EQ(to_json(memory_info_from(std::nullopt)).dump(),
            R"({"totalMb":0,"availableMb":0,"suggestedThumbnailMaxMb":384})");
}

TEST(ProcessFigures, CpuPercentIsAShareOfAllProcessorsTimesTheirCount) {
  // Four processors, 100 ticks each in the interval; the process used 200: two processors' worth.
  EXPECT_FLOAT_EQ(cpu_percent_between({100, 1000, 4}, {300, 1400, 4}), 200.0f);
  EXPECT_FLOAT_EQ(cpu_percent_between({100, 1000, 4}, {100, 1400, 4}), 0.0f);
  // With no system ticks in the interval the division has no meaning, so the result is 0.
  EXPECT_FLOAT_EQ(cpu_percent_between({100, 1000, 4}, {150, 1000, 4}), 0.0f)
      << "no system time passed";
}

TEST(ProcessFigures, SampleKeepsTheMemoryFractionAndFailsWithoutFigures) {
  testing::FakeSystemFiles files;
  auto failed = sample_process_usage(files);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Unable to read application process metrics.");

  files.texts["/proc/self/stat"] = "1 (kel) S 1 1 1 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 1 2 3\n";
  files.texts["/proc/stat"] = "cpu 1 1 1 1\ncpu0 1 1 1 1\n";
  files.texts["/proc/self/status"] = "VmRSS: 1536 kB\n";
  auto usage = sample_process_usage(files);
  ASSERT_TRUE(usage.ok());
  // 1536 kB divided by 1024 is 1.5; the fraction is not rounded away.
  EXPECT_EQ(usage->memory_mb, 1.5);
  // The fake files never change, so no ticks can pass between readings.
  EXPECT_EQ(usage->cpu_percent, 0.0f);
  EXPECT_EQ(to_json(*usage).dump(), R"({"cpuPercent":0.0,"memoryMb":1.5})");
  // JSON has no NaN, so it is written as null.
  EXPECT_EQ(to_json(ProcessCpuUsage{std::numeric_limits<float>::quiet_NaN(), 1}).dump(),
            R"({"cpuPercent":null,"memoryMb":1.0})");
}

}  // namespace
}  // namespace kel::tools
