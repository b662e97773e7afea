#pragma once
// The machine's memory with the suggested in-memory thumbnail budget, and the processor and
// memory use of this process measured over a quarter of a second. Nothing is kept between calls.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/system_info.h"
#include "shared/result.h"

namespace kel::tools {

struct SystemMemoryInfo {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
  std::uint64_t suggested_thumbnail_max_mb = 384;  // half the available memory, 384..2048
};

// Figures from a memory reading; a failed reading (none) gives 0, 0 and 384.
SystemMemoryInfo memory_info_from(const std::optional<platform::MemoryFigures>& memory);
nlohmann::ordered_json to_json(const SystemMemoryInfo& info);

struct ProcessCpuUsage {
  float cpu_percent = 0;  // 100 is one logical processor fully busy
  double memory_mb = 0;   // resident set, with its fraction
};

// Processor use between two readings, in percent of one processor; 0 when the system's time did
// not advance.
float cpu_percent_between(const platform::ProcessTimes& before,
                          const platform::ProcessTimes& after);
// Non-finite figures are written as null.
nlohmann::ordered_json to_json(const ProcessCpuUsage& usage);

// Two readings of this process 250 ms apart. Fails with "Unable to read application process
// metrics." when either cannot be read.
Result<ProcessCpuUsage> sample_process_usage(const platform::SystemFiles& files);

// The commands get_system_memory_info and get_process_cpu_usage.
Result<nlohmann::ordered_json> get_system_memory_info_command();
Result<nlohmann::ordered_json> get_process_cpu_usage_command();

}  // namespace kel::tools
