/*
 * Measures the read speed of the two sides of one backup task. The command picks the task's row,
 * run_seek_read_benchmark measures the source on a second thread and the destination on the
 * calling thread, and to_json turns the joined result into the reply. Each measurement resolves
 * its folder, gathers candidate files with an explicit stack, picks one by the clock and times one
 * read of it. The two measurements share no mutable state, so joining the thread is the one point
 * where they meet.
 */
#include "tools/seek_read_benchmark.h"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "platform/cold_read.h"
#include "platform/dir_list.h"

namespace kel::tools {
namespace {

// Floor for the measured time: it rules out a division by zero and caps the rate. A read of
// 8388608 bytes reported as 0.0005 s counts as 0.001 s, giving 8388608000 bytes per second.
constexpr double kMinSeconds = 0.001;

// Uses the sub-second part of the clock as a cheap varying index. 1234567890123 ns leaves
// 567890123, which for 400 files gives position 123. `count` must not be 0, since the remainder
// would be undefined; the caller returns early on an empty list.
std::size_t pick_position(std::size_t count) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, whose remainder would turn into a huge
  // unsigned value.
  if (nanos < 0) nanos = 0;
  return static_cast<std::size_t>(nanos % 1000000000) % count;
}

}  // namespace

nlohmann::ordered_json to_json(const SeekReadSpeedBenchmark& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sourceBytesPerSecond"] = r.source_bytes_per_second;
  out["destinationBytesPerSecond"] = r.destination_bytes_per_second;
  out["sourceSampled"] = r.source_sampled;
  out["destinationSampled"] = r.destination_sampled;
  return out;
}

std::vector<std::filesystem::path> collect_sample_files(const std::filesystem::path& folder,
                                                        std::size_t limit) {
  std::vector<std::filesystem::path> found;
  struct Level {
    std::filesystem::path dir;
    std::vector<platform::DirEntry> entries;
    std::size_t next = 0;
  };
  // An explicit stack in place of recursion: each level remembers its listing and the next entry
  // to visit, so the walk resumes in the parent once a subfolder is finished.
  std::vector<Level> stack;
  auto enter = [&stack](std::filesystem::path dir) {
    Level level{std::move(dir), {}, 0};
    // An unreadable folder is skipped like an unreadable entry.
    if (platform::list_folder(level.dir, level.entries, true)) level.entries.clear();
    stack.push_back(std::move(level));
  };
  enter(folder);
  while (!stack.empty() && found.size() < limit) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // `next` advances before the entry is handled, so a folder is not entered again when the walk
    // returns to this level.
    const platform::DirEntry& entry = top.entries[top.next++];
    if (entry.kind == platform::EntryKind::file) {
      if (entry.stat_ok && entry.size > 0) found.push_back(top.dir / entry.name);
    } else if (entry.kind == platform::EntryKind::folder) {
      // Pushing a level may move the stack's storage, which invalidates `top` and `entry`. The
      // joined path is built before the push and neither reference is used after it.
      enter(top.dir / entry.name);
    }
  }
  return found;
}

std::optional<double> measure_seek_read_speed(const std::string& folder) {
  std::error_code ec;
  // The error_code overload makes a failed lookup read as "not a directory" instead of throwing.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  // The folder itself may be a link; the walk below it never follows one.
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto files = collect_sample_files(root, kMaxSampleFiles);
  if (files.empty()) return std::nullopt;
  auto read = platform::timed_cold_read(files[pick_position(files.size())], kMaxSampleBytes);
  if (!read) return std::nullopt;
  return static_cast<double>(read->bytes) / std::max(read->seconds, kMinSeconds);
}

SeekReadSpeedBenchmark run_seek_read_benchmark(const std::string& source,
                                               const std::string& destination) {
  // The source side runs on a thread of its own so both devices are read at the same time.
  std::packaged_task<std::optional<double>()> source_task(
      [source] { return measure_seek_read_speed(source); });
  // The future has to be taken before the task is moved into the thread. An exception in the
  // source measurement is stored in it, so it does not end the process from the thread, and get()
  // rethrows it here.
  auto source_result = source_task.get_future();
  std::thread source_thread(std::move(source_task));
  auto destination_rate = measure_seek_read_speed(destination);
  source_thread.join();

  SeekReadSpeedBenchmark result;
  std::optional<double> source_rate;
  try {
    source_rate = source_result.get();
  } catch (...) {
    // A source side that ended abnormally counts as not sampled; the destination result stands.
  }
  if (source_rate) {
    result.source_bytes_per_second = *source_rate;
    result.source_sampled = true;
  }
  if (destination_rate) {
    result.destination_bytes_per_second = *destination_rate;
    result.destination_sampled = true;
  }
  return result;
}

Result<nlohmann::ordered_json> benchmark_seek_read_speed_command(const BackupConfig& config,
                                                                 std::uint64_t task_index) {
  // The index counts from 0: with 3 rows, 0 to 2 are valid.
  if (task_index >= config.backup_paths.size()) return make_error("Invalid task index.");
  const BackupPath& row = config.backup_paths[task_index];
  try {
    return to_json(run_seek_read_benchmark(row.source, row.destination));
  } catch (const std::exception& e) {
    return make_error(std::string("Seek/read benchmark failed: ") + e.what());
  }
}

}  // namespace kel::tools
