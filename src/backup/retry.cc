#include "backup/retry.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backup/copy_with_versions.h"
#include "backup/failed_files_list.h"
#include "backup/preflight.h"
#include "platform/file_copy.h"
#include "platform/folder_beneath.h"
#include "platform/volumes.h"
#include "shared/event_sink.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

// A hidden sibling name ending in ".tmp" (scans leave those out), short enough for the name limit.
std::string temp_sibling_name(const std::string& target_name) {
  static std::atomic<std::uint64_t> counter{0};
  // The backup's own mark: a backup running beside a retry takes these for its own, not leftovers.
  const std::string tail =
      fmt::format(".{:08x}-r{}.kelvorant.tmp", backup_temp_token(), counter.fetch_add(1));
  std::string name = target_name;
  const std::size_t room = platform::kMaxNameBytes - 1 - tail.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + tail;
}

// Opens the folder that receives `destination`, creating what is missing. Below the item's task
// root the walk goes one name at a time and never through a link, so a link put inside the
// destination cannot redirect the write; an item that names a task but lies outside that task's
// destination is refused. Items of no known task are written into their parent as it stands.
Status open_destination_folder(const FailedBackupItem& item, const std::vector<BackupPath>& tasks,
                               platform::OpenFolder& out) {
  const fs::path destination = item.destination;
  if (item.task_index < tasks.size() && !tasks[item.task_index].destination.empty()) {
    const fs::path root = tasks[item.task_index].destination;
    auto names = platform::names_below(root, destination.parent_path());
    if (!names) return make_error("Destination lies outside its task's destination folder.");
    // The root itself is the user's choice (its own path may hold links); the recorded-volume
    // check above has already refused a root whose disk is gone.
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return make_error(os_error_text(ec));
    if (auto ec = platform::open_folder_beneath(root, *names, true, out))
      return make_error(os_error_text(ec));
    return ok_status();
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  if (auto open_ec = platform::open_folder_beneath(destination.parent_path(), {}, false, out))
    return make_error(os_error_text(open_ec));
  return ok_status();
}

// Copies `source` over `name` in `folder` through a temporary sibling; returns the bytes copied.
Result<std::uint64_t> replace_with_copy(const fs::path& source, const platform::OpenFolder& folder,
                                        const std::string& name) {
  platform::OpenFolder source_folder;
  if (auto ec = platform::open_folder_beneath(source.parent_path(), {}, false, source_folder))
    return make_error(os_error_text(ec));
  const std::string source_name = source.filename().string();
  platform::FileCopyOptions options;
  options.sync = platform::entry_info_at(folder, name).has_value();
  platform::FileCopyOutcome outcome;
  std::string temp;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = temp_sibling_name(name);
    outcome = platform::copy_to_new_file_at(source_folder, source_name, folder, temp, options);
    if (outcome.error != std::errc::file_exists) break;
  }
  if (outcome.error) return make_error(os_error_text(outcome.error));
  if (auto ec = platform::rename_at(folder, temp, name, true)) {
    platform::remove_file_at(folder, temp);
    return make_error(os_error_text(ec));
  }
  return outcome.bytes_copied;
}

Result<std::uint64_t> file_size_of(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return make_error(os_error_text(ec));
  return static_cast<std::uint64_t>(size);
}

// Copies one item; the bytes copied, or the failure's text.
Result<std::uint64_t> retry_one(const FailedBackupItem& item, const std::vector<BackupPath>& tasks,
                                const std::vector<platform::MountedVolume>& volumes) {
  const fs::path source = item.source;
  const fs::path destination = item.destination;
  if (item.category == kPathTooLong &&
      (exceeds_path_limit(source) || exceeds_path_limit(destination))) {
    return make_error("Source or destination path still exceeds the path length limit.");
  }
  if (item.task_index < tasks.size() &&
      recorded_volume_missing(item.destination, tasks[item.task_index].destination_identity,
                              volumes)) {
    return make_error("Destination is not connected: " + item.destination);
  }
  if (!destination.has_relative_path() || destination.filename().empty())
    return make_error("Destination has no parent directory.");
  platform::OpenFolder folder;
  if (Status opened = open_destination_folder(item, tasks, folder); !opened)
    return make_error(opened.error());
  auto copied = replace_with_copy(source, folder, destination.filename().string());
  if (!copied.ok()) return copied;
  auto source_size = file_size_of(source);
  if (!source_size.ok())
    return make_error("Cannot verify source after copy: " + source_size.error());
  auto destination_size = file_size_of(destination);
  if (!destination_size.ok()) {
    return make_error("Cannot verify destination after copy: " + destination_size.error());
  }
  if (*copied != *source_size || *destination_size != *source_size) {
    return make_error(fmt::format(
        "Copy verification failed: source {} bytes, copied {} bytes, destination {} bytes.",
        *source_size, *copied, *destination_size));
  }
  return copied;
}

}  // namespace

Result<BackupSummary> retry_failed_copies(const std::vector<FailedBackupItem>& items,
                                          const std::vector<BackupPath>& tasks) {
  BackupSummary summary;
  bool any_recorded = false;
  for (const auto& task : tasks) any_recorded = any_recorded || task.destination_identity;
  const auto volumes =
      any_recorded ? platform::mounted_volumes() : std::vector<platform::MountedVolume>{};
  const std::uint64_t total = items.size();
  for (std::uint64_t i = 1; i <= total; ++i) {
    const FailedBackupItem& item = items[i - 1];
    auto copied = retry_one(item, tasks, volumes);
    if (copied.ok()) {
      ++summary.success_count;
      summary.copied_bytes = saturating_add(summary.copied_bytes, *copied);
      ++summary.changed_file_count;
    } else {
      ++summary.fail_count;
      push_failed_item(summary.failed_items,
                       FailedBackupItem{item.task_index, item.source, item.destination,
                                        classify_copy_error(copied.error()), copied.error()});
    }
    summary.total_processed = i;
    event_sink().emit(
        "backup_retry_progress",
        nlohmann::json{{"current", i}, {"total", total}, {"percent", i * 100 / total}});
  }
  if (auto written = write_failed_files_csv(summary.failed_items); !written.ok()) {
    return make_error(written.error());
  }
  return summary;
}

}  // namespace kel::backup
