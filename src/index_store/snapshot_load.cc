#include "index_store/snapshot_load.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/index_settings.h"
#include "index_store/legacy_index.h"
#include "index_store/listed_marks.h"
#include "index_store/query_cache.h"
#include "index_store/search_key.h"
#include "index_store/snapshot_persist.h"

namespace kel::index_store {
namespace {

constexpr const char* kFolders =
    "SELECT id, rel_path, modified_minute, direct_size, files_count,"
    "EXISTS(SELECT 1 FROM listed_folders WHERE folder_id=folders.id) "
    "FROM folders WHERE volume_id=?1 ORDER BY id";
constexpr const char* kChildLinks =
    "SELECT parent_id, rel_path FROM folders "
    "WHERE volume_id=?1 AND parent_id IS NOT NULL ORDER BY name COLLATE NOCASE";
// "+volume_id" keeps SQLite from reading through a volume index and sorting every row by id
// afterwards; a database holds one volume, so walking the table in row order is the cheap way.
constexpr const char* kFileRows =
    "SELECT folder_id, rel_path, size, modified_minute, quick_hash "
    "FROM files WHERE +volume_id=?1 ORDER BY id";
constexpr const char* kClearFiles = "DELETE FROM files WHERE volume_id=?1";
constexpr const char* kClearFolders = "DELETE FROM folders WHERE volume_id=?1";
constexpr const char* kImportFile =
    "INSERT INTO files("
    "volume_id, folder_id, name, name_normalized, extension,"
    "rel_path, rel_path_normalized, size, modified_minute, quick_hash"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kVolumeStamp =
    "UPDATE volumes SET updated_at=?1, path_generation=0 WHERE id=?2";

Status import_legacy(IndexConnection& conn, const BackupIndexDatabase& legacy) {
  Database& db = conn.db;
  const int64_t vol = conn.volume_id;
  Transaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;
  for (const char* sql : {kClearFiles, kClearFolders}) {
    auto s = db.cached(sql);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, vol);
    if (auto st = (*s)->run(); !st.ok()) return st;
  }
  auto agg = compute_aggregate_sizes(legacy);

  struct Item {
    std::string rel;
    size_t depth;
    const std::string* key;
    const FolderIndexMeta* meta;
  };
  std::vector<Item> items;
  for (const auto& [key, meta] : legacy.folders) {
    std::string rel = normalize_index_rel_path(key);
    size_t depth = index_rel_path_depth(rel);
    items.push_back({std::move(rel), depth, &key, &meta});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.depth < b.depth; });
  std::unordered_map<std::string, int64_t> ids;
  for (const auto& item : items) {
    std::optional<int64_t> parent;
    if (!item.rel.empty()) {
      auto p = ids.find(parent_rel_path(item.rel));
      if (p != ids.end()) parent = p->second;
    }
    auto a = agg.find(item.rel);
    uint64_t aggregate = a == agg.end() ? item.meta->size : a->second;
    auto id = insert_folder_row(db, vol, parent, item.rel, *item.meta, aggregate);
    if (!id.ok()) return make_error(id.error());
    if (auto st = set_folder_listed(db, *id, true); !st.ok()) return st;
    ids[item.rel] = *id;
  }
  if (!ids.count("")) {
    auto id = insert_folder_row(db, vol, std::nullopt, "", FolderIndexMeta{}, 0);
    if (!id.ok()) return make_error(id.error());
    ids[""] = *id;
  }
  const int64_t root_id = ids.at("");

  auto ins = db.cached(kImportFile);
  if (!ins.ok()) return make_error(ins.error());
  for (const auto& item : items) {
    for (const auto& [file_key, entry] : item.meta->fileMap) {
      std::string rel = normalize_index_rel_path(file_key);
      int64_t folder_id = root_id;
      if (auto p = ids.find(parent_rel_path(rel)); p != ids.end())
        folder_id = p->second;
      else if (auto f = ids.find(item.rel); f != ids.end())
        folder_id = f->second;
      std::string_view name = rel_path_name(rel);
      Statement& s = **ins;
      s.bind(1, vol).bind(2, folder_id).bind(3, name).bind(4, normalize_search_key(name));
      s.bind(5, name_extension(name)).bind(6, rel).bind(7, normalize_search_key(rel));
      s.bind(8, cap_to_stored(entry.size)).bind(9, entry.modifiedMinute);
      if (entry.quick_hash)
        s.bind(10, *entry.quick_hash);
      else
        s.bind_null(10);
      if (auto st = s.run(); !st.ok()) return st;
    }
  }
  auto stamp = db.cached(kVolumeStamp);
  if (!stamp.ok()) return make_error(stamp.error());
  (*stamp)->bind(1, static_cast<int64_t>(std::time(nullptr))).bind(2, vol);
  if (auto st = (*stamp)->run(); !st.ok()) return st;
  if (auto st = mark_volume_built(db, vol); !st.ok()) return st;
  return tx.commit();
}

void keep_legacy_backup(const std::filesystem::path& legacy_path) {
  std::filesystem::path backup = legacy_path;
  backup.replace_extension("json.migrated");
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) return;
  std::filesystem::rename(legacy_path, backup, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::copy_file(legacy_path, backup, ignored);
  }
}

// Why a read failed: a damaged file says so in "PRAGMA quick_check", whose answer then stands for
// the error. The check reads the whole file, so it runs only after a failure, never on every load.
std::string read_failure(Database& db, std::string error) {
  auto check = db.prepare("PRAGMA quick_check");
  if (!check.ok()) return error;
  auto row = check->step();
  if (!row.ok()) return error;
  std::string answer = *row ? std::string(check->text(0)) : std::string();
  if (answer != "ok") return "SQLite index integrity check failed: " + answer;
  return error;
}

Result<BackupIndexDatabase> read_rows(IndexConnection& conn);

Result<BackupIndexDatabase> read_snapshot(IndexConnection& conn) {
  auto rows = read_rows(conn);
  if (rows.ok()) return rows;
  return make_error(read_failure(conn.db, rows.error()));
}

Result<BackupIndexDatabase> read_rows(IndexConnection& conn) {
  Database& db = conn.db;
  // Read with the connection's own small cache and no file mapping: the rows are read once, in
  // table order, and a backup reads them while it lists the source, when a mapped index of a
  // million files would add its whole size to the memory the run holds.
  BackupIndexDatabase snapshot;
  snapshot.indexVersion = 3;
  snapshot.createdAt = static_cast<int64_t>(std::time(nullptr));

  // Folder id -> its entry; the root row's key is "__ROOT_FILES__".
  std::unordered_map<int64_t, FolderIndexMeta*> by_id;
  {
    auto s = db.cached(kFolders);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, conn.volume_id);
    while (true) {
      auto row = (*s)->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      std::string_view rel = (*s)->text(1);
      std::string key = rel.empty() ? std::string(kRootFolderKey) : std::string(rel);
      auto [it, inserted] = snapshot.folders.try_emplace(std::move(key));
      FolderIndexMeta& meta = it->second;
      meta.time = (*s)->int64(2);
      meta.size = static_cast<uint64_t>(std::max<int64_t>((*s)->int64(3), 0));
      meta.filesCount = static_cast<uint64_t>(std::max<int64_t>((*s)->int64(4), 0));
      meta.listed = (*s)->int64(5) != 0;
      by_id[(*s)->int64(0)] = &meta;
    }
    (*s)->reset();
  }
  {
    auto s = db.cached(kChildLinks);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, conn.volume_id);
    while (true) {
      auto row = (*s)->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      auto parent = by_id.find((*s)->int64(0));
      if (parent == by_id.end()) continue;
      parent->second->childFolders.emplace_back((*s)->text(1));
    }
    (*s)->reset();
  }
  {
    // A folder's rows mostly come one after another: they are gathered until another folder's
    // row comes and then sorted into its files, so only one folder's rows wait at a time. Rows
    // of a folder that come back later wait apart and are sorted in once, at the end.
    FolderIndexMeta* gathering = nullptr;
    FileEntryMap::container rows;
    std::unordered_map<FolderIndexMeta*, FileEntryMap::container> late;
    auto settle = [&] {
      if (gathering == nullptr || rows.empty()) return;
      if (gathering->fileMap.empty() && !late.contains(gathering)) {
        // Of two rows with one path, the first read stays, as when rows went in one by one.
        gathering->fileMap.assign_unsorted(std::move(rows), FileEntryMap::Keep::first);
      } else {
        auto& more = late[gathering];
        more.insert(more.end(), std::make_move_iterator(rows.begin()),
                    std::make_move_iterator(rows.end()));
      }
      rows = {};
    };
    auto s = db.cached(kFileRows);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, conn.volume_id);
    while (true) {
      auto row = (*s)->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      auto folder = by_id.find((*s)->int64(0));
      if (folder == by_id.end()) continue;
      if (folder->second != gathering) {
        settle();
        gathering = folder->second;
        // Sized by the folder's stored count, within reason: the count is only a hint.
        constexpr uint64_t kMostReserved = 1 << 16;
        rows.reserve(static_cast<std::size_t>(std::min(gathering->filesCount, kMostReserved)));
      }
      FileIndexEntry entry;
      entry.size = static_cast<uint64_t>(std::max<int64_t>((*s)->int64(2), 0));
      entry.modifiedMinute = (*s)->int64(3);
      if (!(*s)->is_null(4)) entry.quick_hash = std::string((*s)->text(4));
      rows.emplace_back(std::string((*s)->text(1)), std::move(entry));
    }
    settle();
    (*s)->reset();
    for (auto& [meta, more] : late) {
      FileEntryMap::container files(std::make_move_iterator(meta->fileMap.begin()),
                                    std::make_move_iterator(meta->fileMap.end()));
      meta->fileMap.clear();
      files.insert(files.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
      meta->fileMap.assign_unsorted(std::move(files), FileEntryMap::Keep::first);
    }
  }
  return snapshot;
}

}  // namespace

Result<BackupIndexDatabase> load_volume_snapshot(std::string_view root,
                                                 const std::filesystem::path& legacy_path) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(index_database_path(root), ec);
  auto conn = open_index_database(root);
  if (!conn.ok()) {
    auto legacy = read_legacy_json_index(legacy_path);
    if (legacy.ok()) return legacy;
    return make_error("Cannot load SQLite index (" + conn.error() + ") or legacy JSON index (" +
                      legacy.error() + ")");
  }
  IndexSettings settings = index_settings();
  if ((!existed || conn->recreated) && settings.migrate_legacy_json &&
      std::filesystem::is_regular_file(std::filesystem::symlink_status(legacy_path, ec))) {
    auto legacy = read_legacy_json_index(legacy_path);
    if (!legacy.ok()) {
      if (!existed) {
        conn->db.close();
        delete_index_database(root).ok();
      }
      return make_error(legacy.error());
    }
    if (auto st = import_legacy(*conn, *legacy); !st.ok()) {
      conn->db.close();
      delete_index_database(root).ok();
      return legacy;
    }
    evict_index_query_cache_at(conn->path.string());
    if (settings.keep_legacy_json_backup) keep_legacy_backup(legacy_path);
  }
  return read_snapshot(*conn);
}

}  // namespace kel::index_store
