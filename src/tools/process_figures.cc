/*
 * Turns raw platform readings into the memory and processor figures sent to the page. The
 * calculations take readings as arguments and touch no system state, while the sampling and
 * command functions fetch those readings. A failed memory reading yields default figures, whereas
 * a failed process reading is an error.
 */
#include "tools/process_figures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace kel::tools {
namespace {

constexpr std::uint64_t kMinThumbnailMb = 384;
constexpr std::uint64_t kMaxThumbnailMb = 2048;
constexpr auto kSampleGap = std::chrono::milliseconds(250);
constexpr const char* kMetricsError = "Unable to read application process metrics.";

// JSON has no notation for NaN or infinity, so such a figure becomes null.
nlohmann::ordered_json finite_or_null(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

SystemMemoryInfo memory_info_from(const std::optional<platform::MemoryFigures>& memory) {
  SystemMemoryInfo info;
  if (!memory) return info;
  info.total_mb = memory->total_bytes >> 20;
  info.available_mb = memory->available_bytes >> 20;
  // Shifting by 21 converts to MiB and halves in one step. With 6 GiB available the half is 3072,
  // capped to 2048; 1 GiB gives 512; 500 MiB gives 250, raised to 384.
  std::uint64_t half = memory->available_bytes >> 21;
  info.suggested_thumbnail_max_mb =
      half <= kMinThumbnailMb ? kMinThumbnailMb : std::min(half, kMaxThumbnailMb);
  return info;
}

nlohmann::ordered_json to_json(const SystemMemoryInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["totalMb"] = info.total_mb;
  out["availableMb"] = info.available_mb;
  out["suggestedThumbnailMaxMb"] = info.suggested_thumbnail_max_mb;
  return out;
}

float cpu_percent_between(const platform::ProcessTimes& before,
                          const platform::ProcessTimes& after) {
  // Guards both the division by zero and the unsigned wrap-around of a clock that went backwards.
  // The process ticks get the same protection below, counting as 0 if they fall.
  if (after.system_ticks <= before.system_ticks) return 0;
  std::uint64_t own =
      after.process_ticks > before.process_ticks ? after.process_ticks - before.process_ticks : 0;
  float share =
      static_cast<float>(own) / static_cast<float>(after.system_ticks - before.system_ticks);
  // The share is of the whole machine's time, so it is multiplied by the processor count: 50 of
  // 800 ticks on 8 processors is 0.0625 × 100 × 8 = 50 percent. An unknown count of 0 is taken as
  // 1.
  unsigned processors = after.processors > 0 ? after.processors : 1;
  return share * 100.0f * static_cast<float>(processors);
}

nlohmann::ordered_json to_json(const ProcessCpuUsage& usage) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cpuPercent"] = finite_or_null(usage.cpu_percent);
  out["memoryMb"] = finite_or_null(usage.memory_mb);
  return out;
}

Result<ProcessCpuUsage> sample_process_usage(const platform::SystemFiles& files) {
  auto before = platform::read_process_times(files);
  // Blocks the calling thread for the whole gap, even when the first reading failed, as the
  // results are checked together afterwards.
  std::this_thread::sleep_for(kSampleGap);
  auto after = platform::read_process_times(files);
  auto resident = platform::read_resident_bytes(files);
  if (!before || !after || !resident) return make_error(kMetricsError);
  ProcessCpuUsage usage;
  usage.cpu_percent = cpu_percent_between(*before, *after);
  usage.memory_mb = static_cast<double>(*resident) * (1.0 / 1048576.0);
  return usage;
}

Result<nlohmann::ordered_json> get_system_memory_info_command() {
  return to_json(memory_info_from(platform::read_memory(platform::system_files())));
}

Result<nlohmann::ordered_json> get_process_cpu_usage_command() {
  auto usage = sample_process_usage(platform::system_files());
  if (!usage.ok()) return make_error(usage.error());
  return to_json(usage.value());
}

}  // namespace kel::tools
