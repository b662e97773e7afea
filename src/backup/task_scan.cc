// The first half of a backup task: roots, old snapshot, smart scan and the comparison.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "backup/backup_task.h"
#include "backup/copy_failure.h"
#include "index_store/snapshot_load.h"
#include "platform/folder_handle.h"
#include "shared/central_log.h"
#include "shared/modified_minute.h"
#include "shared/rel_path.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using index_store::FileIndexEntry;
using index_store::FolderIndexMeta;

std::int64_t folder_minute(const fs::path& folder) {
  return static_cast<std::int64_t>(modified_minute_or_zero(folder));
}

struct DiscoveredFolder {
  fs::path path;
  std::string key;
};

// Fills `meta` from a listing of `folder` (files directly in it). Returns the listing's error.
std::optional<std::string> list_into(const BackupTaskSpec& spec, const fs::path& root,
                                     const fs::path& folder, std::string_view key,
                                     std::string_view checkpoint,
                                     std::vector<platform::DirEntry>& scratch,
                                     FolderIndexMeta& meta) {
  scratch.clear();
  if (auto err = platform::list_folder(folder, scratch, true)) return err;
  for (auto& entry : scratch) {
    spec.sink.pause_checkpoint(checkpoint);
    if (entry.kind != platform::EntryKind::file || !entry.stat_ok) continue;
    fs::path file = folder / entry.name;
    if (is_skipped_source_file(root, file, spec.exclusions)) continue;
    if (exceeds_path_limit(file)) {
      append_central_log("FAIL (Long Path Bypass): " + file.string());
      continue;
    }
    meta.filesCount += 1;
    meta.size = saturating_add(meta.size, entry.size);
    meta.fileMap[join_rel_path(key, entry.name)] =
        FileIndexEntry{entry.size, minute_of_seconds(entry.modified_sec), std::nullopt};
  }
  return std::nullopt;
}

struct UpdateGroup {
  std::string status;
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_bytes = 0;
  std::int64_t latest_minute = 0;
};

std::string group_key_of(std::string_view key, std::string_view display, bool shallow) {
  if (shallow) return std::string(display);
  auto parts = split_rel_key(key);
  return parts[0] + "\\" + parts[1] + " / [...]";
}

}  // namespace

Result<TaskComparison> scan_and_compare(const BackupTaskSpec& spec, const TaskEnvironment& env) {
  BackupProgressSink& sink = spec.sink;
  const fs::path source_root(spec.source_root);
  const fs::path destination_root(spec.destination_root);

  // Step 1: the roots.
  std::error_code ec;
  if (!fs::is_directory(source_root, ec))
    return make_error("Source directory does not exist: " + spec.source_root);
  fs::create_directories(destination_root, ec);
  if (ec)
    return make_error("Failed to create destination " + spec.destination_root + ": " +
                      os_error_text(ec));
  TaskComparison out;
  out.source_index_file = source_root / index_store::kLegacyIndexFileName;
  out.destination_index_file = destination_root / index_store::kLegacyIndexFileName;

  // Step 2: the destination's snapshot.
  sink.report_progress(4, "Loading index");
  auto old_map = std::make_shared<FolderMap>();
  if (out.destination_index_file.has_parent_path()) {
    auto loaded = index_store::load_volume_snapshot(
        out.destination_index_file.parent_path().string(), out.destination_index_file);
    if (loaded.ok() && loaded->indexVersion == 3) {
      *old_map = std::move(loaded->folders);
    } else {
      sink.log_line("[Index Warning] Cannot read v3 database index, starting fresh: " +
                    out.destination_index_file.string());
    }
  }
  const FolderMap& old_snapshot = *old_map;
  out.old_snapshot = old_map;

  // Step 3: discovery of the source's folders, depth first.
  sink.log_line(">> SMART SCAN INITIATED (SKIPPING UNCHANGED FOLDERS)...");
  std::vector<DiscoveredFolder> discovered;
  std::vector<DiscoveredFolder> stack{{source_root, std::string()}};
  std::vector<platform::DirEntry> scratch;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    DiscoveredFolder folder = std::move(stack.back());
    stack.pop_back();
    sink.pause_checkpoint("discover folders");
    scratch.clear();
    if (auto err = platform::list_folder(folder.path, scratch, false)) {
      sink.log_line("[Skip] Access Denied (Folder): " + folder.path.string());
      append_central_log("SKIP (Error reading Folder): " + folder.path.string() + " - " + *err);
      continue;
    }
    for (auto& entry : scratch) {
      if (entry.kind != platform::EntryKind::folder) continue;
      count += 1;
      DiscoveredFolder child{folder.path / entry.name, join_rel_path(folder.key, entry.name)};
      if (split_rel_key(child.key).size() <= 2 && (count <= 20 || count % 50 == 0))
        sink.log_line(fmt::format("[Smart Scan] discovering folder #{}: {}", count, child.key));
      if (count % 25 == 0) sink.report_progress(4, fmt::format("Discovering folders ({})", count));
      discovered.push_back(child);
      stack.push_back(std::move(child));
    }
  }

  // Step 4: scan of the discovered folders.
  FolderMap& snapshot = out.new_snapshot;
  const std::uint64_t n = discovered.size();
  sink.report_progress(8, "Scanning");
  for (std::uint64_t i = 0; i < n; ++i) {
    const DiscoveredFolder& folder = discovered[i];
    sink.pause_checkpoint("scan folders");
    if (should_report_progress(i, n))
      sink.report_progress(std::min((double(i) + 1) / double(n) * 35 + 8, 43.0), "Scanning");
    if (matches_exclusion(source_root, folder.path, spec.exclusions)) {
      append_central_log("SKIP (Excluded Directory): " + folder.path.string());
      continue;
    }
    if (split_rel_key(folder.key).size() <= 3)
      sink.log_line(fmt::format("[Scanning {}/{}] {}", i + 1, n, folder.key));
    const std::int64_t minute = folder_minute(folder.path);
    auto old = old_snapshot.find(folder.key);
    if (old != old_snapshot.end() && old->second.time == minute) {
      snapshot[folder.key] = old->second;
      continue;
    }
    FolderIndexMeta meta;
    meta.time = minute;
    if (env.on_scan_listing) env.on_scan_listing(folder.path);
    if (auto err =
            list_into(spec, source_root, folder.path, folder.key, "scan files", scratch, meta)) {
      sink.log_line("[Scan Warning] Access denied or error on: " + folder.path.string());
      meta.listed = false;
      append_central_log("FAIL (Access Denied): " + folder.path.string() + " | Reason: " + *err);
    }
    snapshot[folder.key] = std::move(meta);
  }
  if (n == 0) sink.report_progress(43, "Scanning");

  // Step 5: the files directly in the root.
  sink.log_line("Scanning root folder files...");
  sink.report_progress(44, "Scanning root");
  {
    const std::int64_t minute = folder_minute(source_root);
    auto old = old_snapshot.find(std::string(kRootFilesKey));
    if (old != old_snapshot.end() && old->second.time == minute) {
      snapshot[std::string(kRootFilesKey)] = old->second;
    } else {
      FolderIndexMeta meta;
      meta.time = minute;
      if (env.on_scan_listing) env.on_scan_listing(source_root);
      if (auto err =
              list_into(spec, source_root, source_root, "", "scan root files", scratch, meta)) {
        sink.log_line("[Skip] Access Denied to root files.");
        meta.listed = false;
        append_central_log("SKIP (Access Denied Root Files): " + spec.source_root +
                           " | Reason: " + *err);
      }
      snapshot[std::string(kRootFilesKey)] = std::move(meta);
    }
  }
  finish_scan_snapshot(snapshot);
  sink.report_progress(45, "Scan complete");

  // Step 6: the comparison, on disk, file by file.
  sink.log_line(">> Comparing data...");
  sink.log_line("SOURCE : " + spec.source_root);
  sink.log_line("DEST   : " + spec.destination_root);
  std::map<std::string, UpdateGroup> groups;
  const std::uint64_t folders = snapshot.size();
  std::uint64_t i = 0;
  std::vector<const platform::DirEntry*> files;
  for (const auto& [key, meta] : snapshot) {
    sink.pause_checkpoint("compare folders");
    if (should_report_progress(i, folders))
      sink.report_progress(
          std::min((double(i) + 1) / double(std::max<std::uint64_t>(folders, 1)) * 25 + 45, 70.0),
          "Comparing");
    const bool root_files = is_root_files_key(key);
    const std::string display = root_files ? std::string(".") : key;
    const bool shallow = root_files || split_rel_key(key).size() < 3;
    if (shallow)
      sink.log_line(fmt::format("[Comparing {}/{}] Checking folder: {}", i + 1, folders, display));
    ++i;
    const fs::path rel_folder = root_files ? fs::path() : rel_key_to_path(key);
    const fs::path folder = root_files ? source_root : source_root / rel_folder;
    const std::string key_prefix = root_files ? std::string() : key;

    scratch.clear();
    files.clear();
    if (platform::list_folder(folder, scratch, true)) {
      sink.log_line("[Skip Compare] Access Denied: " + folder.string());
      scratch.clear();
    }
    for (const auto& entry : scratch) {
      sink.pause_checkpoint("list source files");
      if (entry.kind != platform::EntryKind::file || !entry.stat_ok) continue;
      fs::path file = folder / entry.name;
      if (is_skipped_source_file(source_root, file, spec.exclusions)) continue;
      if (exceeds_path_limit(file)) {
        out.long_paths.push_back(std::move(file));
        continue;
      }
      files.push_back(&entry);
    }

    auto old = old_snapshot.find(key);
    const bool known = old != old_snapshot.end();
    const char* status = known ? "UPDATED" : "NEW";
    bool changed = known && (old->second.size != meta.size || old->second.time != meta.time ||
                             old->second.filesCount != meta.filesCount);

    const fs::path target_folder = root_files ? destination_root : destination_root / rel_folder;
    std::optional<platform::FolderHandle> target_dir;
    for (const platform::DirEntry* entry : files) {
      sink.pause_checkpoint("compare files");
      if (!target_dir) target_dir.emplace(target_folder);
      bool up_to_date = false;
      if (target_dir->is_open()) {
        auto target = target_dir->stat_child(entry->name);
        up_to_date =
            target && target->regular && target->size == entry->size &&
            minute_of_seconds(target->modified_sec) == minute_of_seconds(entry->modified_sec);
      }
      if (up_to_date) continue;
      std::string rel = join_rel_path(key_prefix, entry->name);
      out.queue.push_back(
          BackupCopyJob{folder / entry->name, target_folder / entry->name, std::move(rel)});
      changed = true;
    }

    if (changed) {
      UpdateGroup& group = groups[group_key_of(key, display, shallow)];
      if (group.status.empty()) {
        group.status = status;
      } else if (group.status != status) {
        group.status = "MIXED";
      }
      group.source_bytes = saturating_add(group.source_bytes, meta.size);
      if (known)
        group.destination_bytes = saturating_add(group.destination_bytes, old->second.size);
      group.latest_minute = std::max(group.latest_minute, meta.time);
    }
  }

  sink.log_line(fmt::format("Total folders : {}", folders));
  sink.log_line(fmt::format("Update groups : {}", groups.size()));
  if (!groups.empty()) {
    sink.log_line("ROOT FOLDERS TO BACKUP:");
    for (const auto& [group_key, group] : groups) sink.log_line("  " + group_key);
    sink.log_line("CHANGED FOLDER DETAIL");
    for (const auto& [group_key, group] : groups) {
      sink.log_line(group_key + " (" + group.status + ")");
      sink.log_line("  SRC : " + megabytes_text(group.source_bytes) + " MB      | " +
                    format_minute_local(group.latest_minute));
      if (group.destination_bytes == 0) {
        sink.log_line("  DST : NONE (Physical Checked)");
      } else {
        sink.log_line("  DST : " + megabytes_text(group.destination_bytes) + " MB");
      }
    }
  }
  return out;
}

}  // namespace kel::backup
