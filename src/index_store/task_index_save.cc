#include "index_store/task_index_save.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <thread>

#include "index_store/dirty_queue.h"
#include "index_store/folder_refresh.h"
#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/query_cache.h"
#include "index_store/snapshot_persist.h"
#include "platform/dir_list.h"
#include "shared/modified_minute.h"
#include "shared/rel_path.h"

namespace kel::index_store {
namespace {

bool leaves_root(std::string_view rel) {
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    if (piece == ".." || piece == ".") return true;
    start = end + 1;
  }
  return false;
}

// The folder holding a legacy index file; nothing when the path has none.
std::optional<std::string> root_of_index_file(const std::filesystem::path& index_file) {
  if (!index_file.has_parent_path()) return std::nullopt;
  return index_file.parent_path().string();
}

// The folders of one root written on one connection inside one write transaction: a commit per
// folder writes the same index pages to the write-ahead log again and again, and a connection per
// folder sets up the database and compiles its statements each time. Each folder is still a unit
// of its own (a savepoint) that fails alone. Without the connection or the write lock, each folder
// goes its own way as before.
class RootBatch {
 public:
  explicit RootBatch(std::string root) : root_(std::move(root)) {
    auto conn = open_index_database(root_);
    if (conn.ok()) {
      conn_.emplace(std::move(conn).value());
      // A whole tree's rows may go through this connection; the default page cache keeps too
      // few. Not mapped: the pages a run touches stay out of its memory once written.
      (void)conn_->db.exec("PRAGMA cache_size=-16384;\nPRAGMA mmap_size=0;");
    } else {
      note(conn.error());
    }
  }
  ~RootBatch() { finish(); }
  RootBatch(const RootBatch&) = delete;
  RootBatch& operator=(const RootBatch&) = delete;

  const std::string& root() const { return root_; }
  // The batch's connection, or nothing when it could not be opened.
  IndexConnection* connection() { return conn_ ? &*conn_ : nullptr; }

  void refresh(std::string_view key, const FolderIndexMeta& meta) {
    if (corrupt_) return;  // nothing more goes into a database that is set aside
    if (!conn_) {
      note(refresh_indexed_folder(root_, key, meta));
      return;
    }
    // A failure SQLite answers by rolling back the whole transaction ends the batch too, and
    // with it the size changes its folders owed their ancestors.
    if (open_ && sqlite3_get_autocommit(conn_->db.handle()) != 0) {
      open_ = false;
      pending_.by_parent.clear();
    }
    if (!open_ && !begin()) {
      note(refresh_indexed_folder_on(*conn_, key, meta));
      return;
    }
    note(refresh_indexed_folder_on(*conn_, key, meta, &pending_));
  }

  // Commits what is pending; the batch goes on with the next folder.
  void finish() {
    if (!open_) return;
    open_ = false;
    // The ancestors' sizes once for the whole batch; when that fails they stay as they were.
    if (sqlite3_get_autocommit(conn_->db.handle()) == 0)
      note(apply_pending_aggregates(conn_->db, pending_));
    pending_.by_parent.clear();
    if (Status st = conn_->db.exec("COMMIT"); !st.ok()) {
      note(st);
      (void)conn_->db.exec("ROLLBACK");
    }
    // Readers may have cached answers of the database between a folder's refresh and the commit.
    evict_index_query_cache_at(conn_->path.string());
  }

  // Records a failure of the save; the first one is reported.
  template <typename R>
  void note(const R& outcome) {
    if (!outcome.ok()) note(outcome.error());
  }
  void note(const std::string& error) {
    if (error_.empty()) error_ = error;
    ++errors_;
    if (is_unusable_database_error(error)) corrupt_ = true;
  }

  // The batch's outcome. A database found unusable on the way is closed and set aside, so the
  // next save builds it anew.
  Status close() {
    finish();
    if (corrupt_) {
      conn_.reset();
      set_index_database_aside(root_, error_);
    }
    if (errors_ == 0) return ok_status();
    return make_error(fmt::format("Index save of {}: {} error(s), the first: {}", root_, errors_,
                                  error_));
  }

 private:
  bool begin() {
    // IMMEDIATE takes the write lock now: a deferred batch could find its read snapshot outdated
    // at its first write and never get the lock.
    open_ = retry_when_busy([&] { return conn_->db.exec("BEGIN IMMEDIATE"); }).ok();
    return open_;
  }

  std::string root_;
  std::optional<IndexConnection> conn_;
  bool open_ = false;
  PendingAggregates pending_;
  std::string error_;
  int errors_ = 0;
  bool corrupt_ = false;
};

// The root's entry of a task snapshot lists its own key among its children; a folder is never
// its own child in the database, so that key is left out of the listing handed over.
void refresh_folder_from_snapshot(RootBatch& batch, const std::string& key,
                                  const FolderIndexMeta& meta) {
  const bool lists_itself =
      std::find(meta.childFolders.begin(), meta.childFolders.end(), key) != meta.childFolders.end();
  if (!lists_itself) {
    batch.refresh(key, meta);
    return;
  }
  FolderIndexMeta trimmed;
  trimmed.time = meta.time;
  trimmed.size = meta.size;
  trimmed.filesCount = meta.filesCount;
  trimmed.fileMap = meta.fileMap;
  for (const auto& child : meta.childFolders)
    if (child != key) trimmed.childFolders.push_back(child);
  batch.refresh(key, trimmed);
}

Status drain_dirty_folders(RootBatch& batch) {
  const std::string& root = batch.root();
  batch.finish();
  auto queued = load_dirty_folders(root, kTaskDirtyDrainLimit);
  if (!queued.ok()) return make_error(queued.error());
  std::vector<platform::DirEntry> entries;
  for (const auto& queued_rel : *queued) {
    const std::string rel = normalize_index_rel_path(queued_rel);
    // A key read back as a path must not lead out of the root (a listed name "..\\x" reads so).
    if (leaves_root(rel)) continue;
    const std::filesystem::path folder =
        rel.empty() ? std::filesystem::path(root) : std::filesystem::path(root) / rel;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    FolderIndexMeta listing;
    listing.time = static_cast<int64_t>(modified_minute_or_zero(folder));
    entries.clear();
    if (platform::list_folder(folder, entries, true)) continue;
    bool complete = true;
    FileEntryMap::container files;
    for (auto& e : entries) {
      if (e.kind == platform::EntryKind::file) {
        if (!e.stat_ok) {
          complete = false;
          break;
        }
        ++listing.filesCount;
        listing.size = saturating_add_u64(listing.size, e.size);
        files.emplace_back(join_rel_path(rel, e.name),
                           FileIndexEntry{e.size, minute_of(e.modified_sec), std::nullopt});
      } else if (e.kind == platform::EntryKind::folder) {
        listing.childFolders.push_back(join_rel_path(rel, e.name));
      }
    }
    if (!complete) continue;
    listing.fileMap.assign_unsorted(std::move(files));
    std::sort(listing.childFolders.begin(), listing.childFolders.end());
    listing.childFolders.erase(
        std::unique(listing.childFolders.begin(), listing.childFolders.end()),
        listing.childFolders.end());
    batch.refresh(queued_rel, listing);
  }
  batch.finish();
  return ok_status();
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

  // One snapshot for both roots: the destination may take a copy of the source's rows.
  if (source_db == destination_db) {
    auto both = persist_snapshot_into_both(*source_root, *destination_root, *source_db);
    return both.source.ok() ? both.destination : both.source;
  }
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

bool same_folder_state(std::string_view key, const FolderIndexMeta& current,
                       const FolderIndexMeta& stored) {
  if (current.time != stored.time || current.size != stored.size ||
      current.filesCount != stored.filesCount || current.fileMap != stored.fileMap)
    return false;
  // The scan's root entry lists its own key among its children and the lists are ordered
  // differently on the two sides; what counts is the set of sub-folders.
  auto children_of = [key](const FolderIndexMeta& meta) {
    std::vector<std::string_view> out;
    out.reserve(meta.childFolders.size());
    for (const auto& child : meta.childFolders)
      if (child != key) out.push_back(child);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  return children_of(current) == children_of(stored);
}

std::vector<std::string> find_changed_entry_keys(const FolderMap& current,
                                                 const FolderMap& previous) {
  std::vector<std::string> keys;
  for (const auto& [key, meta] : current) {
    auto it = previous.find(key);
    if (it == previous.end() || !same_folder_state(key, meta, it->second)) keys.push_back(key);
  }
  return keys;
}

Status refresh_pending_change_queue(const IndexSaveContext& context) {
  static const FolderMap kNone;
  const FolderMap& previous = context.previous ? *context.previous : kNone;
  // Each root gets the folders whose state differs from the index the task loaded, written from
  // the task's own view of them (every file of the run was read, so the rows are the files as the
  // run saw them, and the destination is never listed again for them).
  auto save_root = [&](const std::string& root, bool is_source) {
    const BackupIndexDatabase& snapshot =
        is_source ? *context.source_snapshot : *context.destination_snapshot;
    const FolderMap& map = snapshot.folders;
    const std::vector<std::string> changed = find_changed_entry_keys(map, previous);
    if (!changed.empty() && changed.size() == map.size()) {
      // Nothing of the loaded index is kept: one pass over the whole snapshot, which writes an
      // empty database in bulk.
      if (Status st = persist_volume_snapshot(root, snapshot); !st.ok()) return st;
      return process_dirty_folders(root);
    }
    RootBatch batch(root);
    for (const auto& key : changed) refresh_folder_from_snapshot(batch, key, map.at(key));
    // Folders queued by others (background passes, servers) are checked against fresh listings.
    batch.note(drain_dirty_folders(batch));
    return batch.close();
  };
  // The two roots have databases of their own and are saved side by side; roots sharing one
  // database take turns, as each batch holds the database's write lock.
  // Both roots are saved whatever the other's outcome; the first failure is reported.
  auto both = [](Status source, Status destination) {
    return source.ok() ? destination : source;
  };
  // One snapshot written whole into both roots (neither keeps anything of the loaded index): the
  // source's save goes first, so that the destination, when both databases are empty, can take a
  // copy of its rows instead of building them again.
  if (context.source_snapshot == context.destination_snapshot) {
    const FolderMap& map = context.source_snapshot->folders;
    const bool whole = !map.empty() && std::none_of(map.begin(), map.end(), [&](const auto& f) {
      auto it = previous.find(f.first);
      return it != previous.end() && same_folder_state(f.first, f.second, it->second);
    });
    if (whole) {
      auto saved = persist_snapshot_into_both(context.source_root, context.destination_root,
                                              *context.source_snapshot);
      Status source =
          saved.source.ok() ? process_dirty_folders(context.source_root) : saved.source;
      Status destination = saved.destination.ok()
                               ? process_dirty_folders(context.destination_root)
                               : saved.destination;
      return both(std::move(source), std::move(destination));
    }
  }
  if (index_database_path(context.source_root) == index_database_path(context.destination_root)) {
    Status source = save_root(context.source_root, true);
    return both(std::move(source), save_root(context.destination_root, false));
  }
  bool destination_failed = false;
  Status destination_outcome;
  std::thread destination;
  try {
    destination = std::thread([&] {
      try {
        destination_outcome = save_root(context.destination_root, false);
      } catch (...) {
        destination_failed = true;
      }
    });
  } catch (const std::exception&) {
    Status source = save_root(context.source_root, true);
    return both(std::move(source), save_root(context.destination_root, false));
  }
  Status source_outcome;
  try {
    source_outcome = save_root(context.source_root, true);
  } catch (...) {
    destination.join();
    throw;
  }
  destination.join();
  if (destination_failed) return make_error("Index save of the destination ended unexpectedly");
  return both(std::move(source_outcome), std::move(destination_outcome));
}

Status process_dirty_folders(const std::string& root) {
  RootBatch batch(root);
  return drain_dirty_folders(batch);
}

}  // namespace kel::index_store
