#include "index_store/task_index_save.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <thread>

#include "index_store/dirty_queue.h"
#include "index_store/folder_refresh.h"
#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/snapshot_persist.h"
#include "platform/dir_list.h"
#include "shared/modified_minute.h"

namespace kel::index_store {
namespace {

// The folder holding a legacy index file; nothing when the path has none.
std::optional<std::string> root_of_index_file(const std::filesystem::path& index_file) {
  if (!index_file.has_parent_path()) return std::nullopt;
  return index_file.parent_path().string();
}

std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

// The root's entry of a task snapshot lists its own key among its children; a folder is never
// its own child in the database, so that key is left out of the listing handed over.
void refresh_folder_from_snapshot(const std::string& root, const std::string& key,
                                  const FolderIndexMeta& meta) {
  const bool lists_itself =
      std::find(meta.childFolders.begin(), meta.childFolders.end(), key) != meta.childFolders.end();
  if (!lists_itself) {
    (void)refresh_indexed_folder(root, key, meta);
    return;
  }
  FolderIndexMeta trimmed;
  trimmed.time = meta.time;
  trimmed.size = meta.size;
  trimmed.filesCount = meta.filesCount;
  trimmed.fileMap = meta.fileMap;
  for (const auto& child : meta.childFolders)
    if (child != key) trimmed.childFolders.push_back(child);
  (void)refresh_indexed_folder(root, key, trimmed);
}

void queue_all(const std::string& root, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  (void)retry_when_busy([&]() -> Status {
    auto conn = open_index_database(root);
    if (!conn.ok()) return make_error(conn.error());
    Transaction tx(conn->db);
    if (auto st = tx.begin(); !st.ok()) return st;
    for (const auto& key : keys)
      if (auto st = queue_dirty_folder_on(*conn, key, kRefreshPriority); !st.ok()) return st;
    return tx.commit();
  });
}

}  // namespace

std::shared_ptr<const BackupIndexDatabase> make_task_snapshot(FolderMap folders) {
  auto db = std::make_shared<BackupIndexDatabase>();
  db->indexVersion = 3;
  db->createdAt = static_cast<int64_t>(std::time(nullptr));
  db->folders = std::move(folders);
  return db;
}

Status save_index_thread_body(const std::string& destination_root,
                              const BackupIndexDatabase& database) {
  return persist_volume_snapshot(destination_root, database);
}

Status save_task_index(std::shared_ptr<const BackupIndexDatabase> source_db,
                       std::shared_ptr<const BackupIndexDatabase> destination_db,
                       const std::filesystem::path& source_index_file,
                       const std::filesystem::path& destination_index_file) {
  auto source_root = root_of_index_file(source_index_file);
  if (!source_root) return make_error("Invalid index path: " + source_index_file.string());
  auto destination_root = root_of_index_file(destination_index_file);
  if (!destination_root)
    return make_error("Invalid index path: " + destination_index_file.string());

  Status destination_outcome;
  bool thread_failed = false;
  std::thread second;
  try {
    second = std::thread([&] {
      try {
        destination_outcome = save_index_thread_body(*destination_root, *destination_db);
      } catch (...) {
        thread_failed = true;
      }
    });
  } catch (const std::exception& e) {
    return make_error(std::string("Index save thread could not start: ") + e.what());
  }
  Status source_outcome = persist_volume_snapshot(*source_root, *source_db);
  second.join();
  if (!source_outcome.ok()) return source_outcome;
  if (thread_failed) return make_error("Index save thread panicked");
  return destination_outcome;
}

std::vector<std::string> find_changed_entry_keys(const FolderMap& current,
                                                 const FolderMap& previous) {
  std::vector<std::string> keys;
  for (const auto& [key, meta] : current) {
    auto it = previous.find(key);
    if (it == previous.end() || it->second.time != meta.time) keys.push_back(key);
  }
  return keys;
}

Status refresh_pending_change_queue(const IndexSaveContext& context) {
  const FolderMap& source_map = context.source_snapshot->folders;
  const FolderMap& destination_map = context.destination_snapshot->folders;
  static const FolderMap kNone;
  const FolderMap& previous = context.previous ? *context.previous : kNone;
  const std::vector<std::string> changed = find_changed_entry_keys(source_map, previous);
  // Each refresh opens its own connection. One connection per root held across the whole save
  // keeps SQLite from checkpointing and deleting the write-ahead log at every close in between,
  // which otherwise costs several syncs per folder.
  auto keep_source = open_index_database(context.source_root);
  auto keep_destination = open_index_database(context.destination_root);
  for (const auto& key : changed) {
    refresh_folder_from_snapshot(context.source_root, key, source_map.at(key));
    auto dest = destination_map.find(key);
    refresh_folder_from_snapshot(context.destination_root, key,
                                 dest != destination_map.end() ? dest->second : source_map.at(key));
  }
  // Every changed folder goes back on both queues, to be checked against a fresh listing. Queued
  // after all the refreshes (a refresh removes its folder's queue row), in one transaction per
  // root: the end state is that of queueing each folder right after its refresh.
  queue_all(context.source_root, changed);
  queue_all(context.destination_root, changed);
  (void)process_dirty_folders(context.source_root);
  (void)process_dirty_folders(context.destination_root);
  return ok_status();
}

Status process_dirty_folders(const std::string& root) {
  auto queued = load_dirty_folders(root, kTaskDirtyDrainLimit);
  if (!queued.ok()) return make_error(queued.error());
  std::vector<platform::DirEntry> entries;
  for (const auto& queued_rel : *queued) {
    const std::string rel = normalize_index_rel_path(queued_rel);
    const std::filesystem::path folder =
        rel.empty() ? std::filesystem::path(root) : std::filesystem::path(root) / rel;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    FolderIndexMeta listing;
    listing.time = static_cast<int64_t>(modified_minute_or_zero(folder));
    entries.clear();
    if (platform::list_directory(folder, entries)) continue;
    bool complete = true;
    for (auto& e : entries) {
      if (e.kind == platform::EntryKind::file) {
        if (!e.stat_ok) {
          complete = false;
          break;
        }
        ++listing.filesCount;
        listing.size = saturating_add_u64(listing.size, e.size);
        listing.fileMap[join_rel(rel, e.name)] =
            FileIndexEntry{e.size, minute_of(e.modified_sec), std::nullopt};
      } else if (e.kind == platform::EntryKind::folder) {
        listing.childFolders.push_back(join_rel(rel, e.name));
      }
    }
    if (!complete) continue;
    std::sort(listing.childFolders.begin(), listing.childFolders.end());
    listing.childFolders.erase(
        std::unique(listing.childFolders.begin(), listing.childFolders.end()),
        listing.childFolders.end());
    (void)refresh_indexed_folder(root, queued_rel, listing);
  }
  return ok_status();
}

}  // namespace kel::index_store
