// The first half of a backup task: roots, old snapshot, smart scan and the comparison.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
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

// One folder of the source as the single listing of this run saw it. Every folder is listed
// once, with each file's size and time: editing a file in place does not change its folder's
// time, so no stored listing can stand in for a fresh one. Scan and comparison both read this.
struct ListedFolder {
  fs::path path;
  std::string key;
  std::optional<std::string> error;   // the listing's error, when it could not be read
  bool excluded = false;
  std::vector<fs::path> long_paths;   // files past the path limit, in listing order
  FolderIndexMeta meta;               // the folder's files (time is set by the scan step)
};

// Lists `folder.path` once: sub-folders into `children` (names), files into the folder's meta.
void list_once(const BackupTaskSpec& spec, const fs::path& root,
               std::vector<platform::DirEntry>& scratch, std::vector<std::string>& children,
               ListedFolder& folder) {
  scratch.clear();
  children.clear();
  if (auto err = platform::list_folder(folder.path, scratch, !folder.excluded)) {
    folder.error = std::move(err);
    return;
  }
  const std::string_view key_prefix = folder.key;
  for (auto& entry : scratch) {
    if (entry.kind == platform::EntryKind::folder) {
      children.push_back(std::move(entry.name));
      continue;
    }
    if (folder.excluded || entry.kind != platform::EntryKind::file || !entry.stat_ok) continue;
    fs::path file = folder.path / entry.name;
    if (is_skipped_source_file(root, file, spec.exclusions)) continue;
    if (exceeds_path_limit(file)) {
      folder.long_paths.push_back(std::move(file));
      continue;
    }
    FolderIndexMeta& meta = folder.meta;
    meta.filesCount += 1;
    meta.size = saturating_add(meta.size, entry.size);
    meta.fileMap.emplace_hint(
        meta.fileMap.end(), join_rel_path(key_prefix, entry.name),
        FileIndexEntry{entry.size, minute_of_seconds(entry.modified_sec), std::nullopt});
  }
}

// The scan step's view of a listed folder: its minute, its files, and the listing's faults.
void scan_listed(const BackupTaskSpec& spec, const TaskEnvironment& env,
                 std::string_view checkpoint, ListedFolder& folder) {
  if (env.on_scan_listing) env.on_scan_listing(folder.path);
  for (std::size_t f = 0; f < folder.meta.fileMap.size(); ++f)
    spec.sink.pause_checkpoint(checkpoint);
  for (const auto& file : folder.long_paths)
    append_central_log("FAIL (Long Path Bypass): " + file.string());
}

// A folder of the source tree with its sub-folders in listing order.
struct TreeNode {
  ListedFolder folder;
  std::vector<std::unique_ptr<TreeNode>> children;
};

// Lists the whole tree below `root_node` once, on `workers` threads: the cost of a run that finds
// little to do is the kernel's per-file metadata work, which spreads over cores. Only listings
// happen here; the caller tells the story (lines, counts, checkpoints) afterwards, in the order a
// single depth-first walk would, so the number of threads changes nothing it reports.
void list_tree(const BackupTaskSpec& spec, const fs::path& root, TreeNode& root_node,
               unsigned workers) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TreeNode*> todo{&root_node};
  unsigned busy = 0;
  auto work = [&] {
    std::vector<platform::DirEntry> scratch;
    std::vector<std::string> names;
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return !todo.empty() || busy == 0; });
      if (todo.empty()) return;
      TreeNode* node = todo.back();
      todo.pop_back();
      ++busy;
      lock.unlock();
      list_once(spec, root, scratch, names, node->folder);
      node->children.reserve(names.size());
      for (auto& name : names) {
        auto child = std::make_unique<TreeNode>();
        child->folder.path = node->folder.path / name;
        child->folder.key = join_rel_path(node->folder.key, name);
        child->folder.excluded = matches_exclusion(root, child->folder.path, spec.exclusions);
        node->children.push_back(std::move(child));
      }
      lock.lock();
      for (auto& child : node->children) todo.push_back(child.get());
      --busy;
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the calling one still lists everything
    }
  }
  work();
  for (auto& thread : threads) thread.join();
}

// For each file of each folder (in fileMap order): whether the destination already holds it with
// the same size and minute. Looked up on `workers` threads, folder by folder.
std::vector<std::vector<char>> destination_matches(
    const std::vector<std::pair<const std::string*, const FolderIndexMeta*>>& folders,
    const fs::path& destination_root, unsigned workers) {
  std::vector<std::vector<char>> out(folders.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t f = next++; f < folders.size(); f = next++) {
      const std::string& key = *folders[f].first;
      const FolderIndexMeta& meta = *folders[f].second;
      std::vector<char>& same = out[f];
      same.assign(meta.fileMap.size(), 0);
      if (meta.fileMap.empty()) continue;
      const bool root_files = is_root_files_key(key);
      platform::FolderHandle target_dir(root_files ? destination_root
                                                   : destination_root / rel_key_to_path(key));
      if (!target_dir.is_open()) continue;
      const std::size_t name_offset = root_files ? 0 : key.size() + 1;
      std::size_t i = 0;
      for (const auto& [file_key, entry] : meta.fileMap) {
        auto target = target_dir.stat_child(std::string_view(file_key).substr(name_offset));
        same[i++] = target && target->regular && target->size == entry.size &&
                    minute_of_seconds(target->modified_sec) == entry.modifiedMinute;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& thread : threads) thread.join();
  return out;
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

unsigned task_workers(const TaskEnvironment& env) {
  if (env.workers > 0) return env.workers;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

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

  // Step 3: discovery of the source's folders, depth first. Each folder is listed here, once,
  // with its files' metadata; the scan and the comparison work from these listings.
  sink.log_line(">> SMART SCAN INITIATED (SKIPPING UNCHANGED FOLDERS)...");
  TreeNode tree;
  tree.folder.path = source_root;
  list_tree(spec, source_root, tree, task_workers(env));
  std::vector<ListedFolder> discovered;
  ListedFolder& root_folder = tree.folder;
  std::vector<std::pair<TreeNode*, std::size_t>> stack{{&tree, SIZE_MAX}};  // SIZE_MAX: the root
  std::uint64_t count = 0;
  while (!stack.empty()) {
    auto [node, index] = stack.back();
    stack.pop_back();
    const ListedFolder& folder = index == SIZE_MAX ? root_folder : discovered[index];
    sink.pause_checkpoint("discover folders");
    if (folder.error) {
      sink.log_line("[Skip] Access Denied (Folder): " + folder.path.string());
      append_central_log("SKIP (Error reading Folder): " + folder.path.string() + " - " +
                         *folder.error);
      continue;
    }
    for (auto& child : node->children) {
      count += 1;
      const std::string& child_key = child->folder.key;
      if (split_rel_key(child_key).size() <= 2 && (count <= 20 || count % 50 == 0))
        sink.log_line(fmt::format("[Smart Scan] discovering folder #{}: {}", count, child_key));
      if (count % 25 == 0) sink.report_progress(4, fmt::format("Discovering folders ({})", count));
      stack.emplace_back(child.get(), discovered.size());
      discovered.push_back(std::move(child->folder));
    }
  }

  // Step 4: scan of the discovered folders.
  FolderMap& snapshot = out.new_snapshot;
  snapshot.reserve(discovered.size() + 1);
  const std::uint64_t n = discovered.size();
  sink.report_progress(8, "Scanning");
  for (std::uint64_t i = 0; i < n; ++i) {
    ListedFolder& folder = discovered[i];
    sink.pause_checkpoint("scan folders");
    if (should_report_progress(i, n))
      sink.report_progress(std::min((double(i) + 1) / double(n) * 35 + 8, 43.0), "Scanning");
    if (folder.excluded) {
      append_central_log("SKIP (Excluded Directory): " + folder.path.string());
      continue;
    }
    if (split_rel_key(folder.key).size() <= 3)
      sink.log_line(fmt::format("[Scanning {}/{}] {}", i + 1, n, folder.key));
    folder.meta.time = folder_minute(folder.path);
    scan_listed(spec, env, "scan files", folder);
    if (folder.error) {
      sink.log_line("[Scan Warning] Access denied or error on: " + folder.path.string());
      append_central_log("FAIL (Access Denied): " + folder.path.string() + " | Reason: " +
                         *folder.error);
    }
    snapshot[folder.key] = std::move(folder.meta);
  }
  if (n == 0) sink.report_progress(43, "Scanning");

  // Step 5: the files directly in the root.
  sink.log_line("Scanning root folder files...");
  sink.report_progress(44, "Scanning root");
  root_folder.key = std::string(kRootFilesKey);
  root_folder.meta.time = folder_minute(source_root);
  scan_listed(spec, env, "scan root files", root_folder);
  if (root_folder.error) {
    sink.log_line("[Skip] Access Denied to root files.");
    append_central_log("SKIP (Access Denied Root Files): " + spec.source_root +
                       " | Reason: " + *root_folder.error);
  }
  snapshot[std::string(kRootFilesKey)] = std::move(root_folder.meta);
  finish_scan_snapshot(snapshot);
  sink.report_progress(45, "Scan complete");

  // The listings by key, for the comparison (excluded folders have no snapshot entry).
  std::unordered_map<std::string_view, const ListedFolder*> listed;
  listed.reserve(snapshot.size());
  listed.emplace(kRootFilesKey, &root_folder);
  for (const auto& folder : discovered)
    if (!folder.excluded) listed.emplace(folder.key, &folder);

  // Step 6: the comparison: this run's listing of each source file against the destination on
  // disk, file by file.
  sink.log_line(">> Comparing data...");
  sink.log_line("SOURCE : " + spec.source_root);
  sink.log_line("DEST   : " + spec.destination_root);
  std::map<std::string, UpdateGroup> groups;
  const std::uint64_t folders = snapshot.size();
  std::vector<std::pair<const std::string*, const FolderIndexMeta*>> in_order;
  in_order.reserve(snapshot.size());
  for (const auto& [key, meta] : snapshot) in_order.emplace_back(&key, &meta);
  const auto matches = destination_matches(in_order, destination_root, task_workers(env));
  std::uint64_t i = 0;
  for (const auto& [key_ptr, meta_ptr] : in_order) {
    const std::string& key = *key_ptr;
    const FolderIndexMeta& meta = *meta_ptr;
    const std::vector<char>& same = matches[i];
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
    const fs::path rel_folder = root_files ? fs::path() : rel_key_to_path(key);
    const fs::path folder = root_files ? source_root : source_root / rel_folder;
    const std::string key_prefix = root_files ? std::string() : key;

    ++i;
    const ListedFolder* listing = listed.at(key);
    if (listing->error) sink.log_line("[Skip Compare] Access Denied: " + folder.string());
    for (const auto& file : listing->long_paths) {
      sink.pause_checkpoint("list source files");
      out.long_paths.push_back(file);
    }
    for (std::size_t f = 0; f < meta.fileMap.size(); ++f)
      sink.pause_checkpoint("list source files");

    auto old = old_snapshot.find(key);
    const bool known = old != old_snapshot.end();
    const char* status = known ? "UPDATED" : "NEW";
    bool changed = known && (old->second.size != meta.size || old->second.time != meta.time ||
                             old->second.filesCount != meta.filesCount);

    const fs::path target_folder = root_files ? destination_root : destination_root / rel_folder;
    const std::size_t name_offset = key_prefix.empty() ? 0 : key_prefix.size() + 1;
    std::size_t f = 0;
    for (const auto& [file_key, entry] : meta.fileMap) {
      sink.pause_checkpoint("compare files");
      if (same[f++]) continue;
      const std::string_view name = std::string_view(file_key).substr(name_offset);
      out.queue.push_back(BackupCopyJob{folder / name, target_folder / name, file_key});
      out.queued_bytes = saturating_add(out.queued_bytes, entry.size);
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
