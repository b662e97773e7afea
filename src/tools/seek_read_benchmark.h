#pragma once
// How fast one file of a task's source and of its destination can be read: a non-empty file is
// picked among the first 400 of each side's tree and up to 8 MiB of it read and timed, both
// sides at once. A side that cannot be sampled reports 0 and false, without a message.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/profile.h"
#include "shared/result.h"

namespace kel::tools {

inline constexpr std::size_t kMaxSampleFiles = 400;
inline constexpr std::uint64_t kMaxSampleBytes = 8 * 1024 * 1024;

struct SeekReadSpeedBenchmark {
  double source_bytes_per_second = 0;
  double destination_bytes_per_second = 0;
  bool source_sampled = false;
  bool destination_sampled = false;
};

nlohmann::ordered_json to_json(const SeekReadSpeedBenchmark& result);

// The non-empty regular files below `folder`, depth-first in listing order, at most `limit`.
// Links below the folder are never followed; the folder itself may be one.
std::vector<std::filesystem::path> collect_sample_files(const std::filesystem::path& folder,
                                                        std::size_t limit);

// The rate of one side in bytes per second; none when it cannot be sampled.
std::optional<double> measure_seek_read_speed(const std::string& folder);

SeekReadSpeedBenchmark run_seek_read_benchmark(const std::string& source,
                                               const std::string& destination);

// The command benchmark_seek_read_speed: "Invalid task index." when the row does not exist.
Result<nlohmann::ordered_json> benchmark_seek_read_speed_command(const BackupConfig& config,
                                                                 std::uint64_t task_index);

}  // namespace kel::tools
