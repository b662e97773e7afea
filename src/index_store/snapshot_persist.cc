#include "index_store/snapshot_persist.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "index_store/folder_refresh.h"
#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/listed_marks.h"
#include "index_store/query_cache.h"
#include "index_store/search_key.h"
#include "index_store/search_structure.h"

namespace kel::index_store {
namespace {

constexpr const char* kReadFolders =
    "SELECT id, rel_path, modified_minute, direct_size, aggregate_size, files_count, parent_id "
    "FROM folders WHERE volume_id=?1";
// No ORDER BY: SQLite would then walk the (volume_id, rel_path) index over the whole volume for
// every folder. The few rows of one folder are sorted in memory instead.
constexpr const char* kFolderFiles =
    "SELECT rel_path, size, modified_minute, quick_hash, id FROM files "
    "WHERE volume_id=?1 AND folder_id=?2";
constexpr const char* kNewFolder =
    "INSERT INTO folders("
    "volume_id, parent_id, name, name_normalized, rel_path, rel_path_normalized,"
    "modified_minute, direct_size, aggregate_size, files_count"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)";
constexpr const char* kChangedFolder =
    "UPDATE folders SET modified_minute=?1, direct_size=?2, files_count=?3 WHERE id=?4";
constexpr const char* kReparent = "UPDATE folders SET parent_id=?1 WHERE id=?2";
constexpr const char* kVanishedFile = "DELETE FROM files WHERE volume_id=?1 AND rel_path=?2";
constexpr const char* kVanishedFolder = "DELETE FROM folders WHERE id=?1";
constexpr const char* kAggregate = "UPDATE folders SET aggregate_size=?1 WHERE id=?2";
constexpr const char* kVolumeStamp =
    "UPDATE volumes SET updated_at=?1, path_generation=0 WHERE id=?2";
constexpr const char* kFullFolderRow =
    "INSERT INTO folders("
    "volume_id, parent_id, name, name_normalized, rel_path, rel_path_normalized,"
    "modified_minute, direct_size, aggregate_size, files_count"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

struct StoredFolder {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  int64_t minute = 0;
  int64_t direct = 0;
  int64_t aggregate = 0;
  int64_t count = 0;
};

// One folder's stored file rows, kept in one reusable buffer so that comparing an unchanged
// folder allocates nothing per file.
struct StoredFileRows {
  struct Row {
    size_t key_offset, key_length;
    int64_t size, minute, id;
    bool has_hash;
    size_t hash_offset, hash_length;
  };
  std::string arena;
  std::vector<Row> rows;

  void clear() {
    arena.clear();
    rows.clear();
  }
  std::string_view key(const Row& r) const { return {arena.data() + r.key_offset, r.key_length}; }
  std::string_view hash(const Row& r) const {
    return {arena.data() + r.hash_offset, r.hash_length};
  }
};

// The file rows of new folders, written many to a statement: a save of a first backup writes a
// row per file, and a statement per row costs its start, its end and its bindings each time. The
// texts are kept in buffers reused from batch to batch, bound in place.
class NewFileRows {
 public:
  static constexpr size_t kRowsPerStatement = 64;

  // `folder_key` is the search key of the folder's path `rel`.
  Status add(Database& db, int64_t volume_id, int64_t folder_id, std::string_view rel,
             std::string_view folder_key, std::string_view key, const FileIndexEntry& entry) {
    Row& r = rows_[count_++];
    r.folder_id = folder_id;
    r.entry = &entry;
    r.key.assign(key);
    const std::string_view name = rel_path_name(key);
    r.name_key = normalize_search_key(name);
    r.extension = name_extension(name);
    // Search keys are made a character at a time and "/" stays itself, so the key of the
    // folder's path and that of the name join to the key of the whole path.
    const bool under_folder =
        rel.empty() ? name.size() == key.size()
                    : key.size() == rel.size() + 1 + name.size() && key.starts_with(rel) &&
                          key[rel.size()] == '/';
    if (under_folder) {
      r.path_key.assign(folder_key);
      if (!rel.empty()) r.path_key.push_back('/');
      r.path_key.append(r.name_key);
    } else {
      r.path_key = normalize_search_key(key);
    }
    if (count_ == kRowsPerStatement) return flush(db, volume_id);
    return ok_status();
  }

  // Writes what is held; the rows of one statement go in, or none of them.
  Status flush(Database& db, int64_t volume_id) {
    const size_t n = count_;
    count_ = 0;
    if (n == 0) return ok_status();
    if (n == kRowsPerStatement) {
      auto many = db.cached(statement_text().c_str());
      if (!many.ok()) return make_error(many.error());
      Statement& s = **many;
      for (size_t i = 0; i < n; ++i) bind_row(s, static_cast<int>(i * 10), volume_id, rows_[i]);
      Status st = s.run();
      if (st.ok()) return st;
      s.reset();
      // Some row's path is taken already (an odd snapshot lists a file under two folders): one
      // row at a time, each such path moved as a single insert does.
      if (sqlite3_extended_errcode(db.handle()) != SQLITE_CONSTRAINT_UNIQUE) return st;
    }
    for (size_t i = 0; i < n; ++i)
      if (auto st = insert_file_row(db, volume_id, rows_[i].folder_id, rows_[i].key,
                                    *rows_[i].entry);
          !st.ok())
        return st;
    return ok_status();
  }

 private:
  struct Row {
    int64_t folder_id = 0;
    const FileIndexEntry* entry = nullptr;
    std::string key, name_key, extension, path_key;
  };

  static const std::string& statement_text() {
    static const std::string text = [] {
      std::string sql =
          "INSERT INTO files(volume_id, folder_id, name, name_normalized, extension, rel_path, "
          "rel_path_normalized, size, modified_minute, quick_hash) VALUES";
      for (size_t i = 0; i < kRowsPerStatement; ++i)
        sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?)";
      return sql;
    }();
    return text;
  }

  static void bind_row(Statement& s, int base, int64_t volume_id, const Row& r) {
    s.bind(base + 1, volume_id).bind(base + 2, r.folder_id);
    s.bind_in_place(base + 3, rel_path_name(r.key)).bind_in_place(base + 4, r.name_key);
    s.bind_in_place(base + 5, r.extension).bind_in_place(base + 6, r.key);
    s.bind_in_place(base + 7, r.path_key);
    s.bind(base + 8, cap_to_stored(r.entry->size)).bind(base + 9, r.entry->modifiedMinute);
    if (r.entry->quick_hash)
      s.bind_in_place(base + 10, *r.entry->quick_hash);
    else
      s.bind_null(base + 10);
  }

  std::array<Row, kRowsPerStatement> rows_;
  size_t count_ = 0;
};

struct PersistState {
  Database* db = nullptr;
  int64_t volume_id = 0;
  NewFileRows new_files;
  std::unordered_map<std::string, StoredFolder> stored_folders;
  std::unordered_map<std::string, int64_t> folder_ids;
  StoredFileRows file_rows;
  std::vector<std::pair<std::string_view, const FileIndexEntry*>> listed;
  std::vector<std::string> normalised_keys;
};

bool is_normal_key(std::string_view k) {
  return !k.empty() && k.front() != '/' && k.back() != '/' &&
         k.find('\\') == std::string_view::npos && k != "__ROOT_FILES__";
}

void bind_parent(Statement& s, int index, std::optional<int64_t> parent) {
  if (parent)
    s.bind(index, *parent);
  else
    s.bind_null(index);
}

Status load_folder_files(PersistState& st, int64_t folder_id) {
  st.file_rows.clear();
  auto q = st.db->cached(kFolderFiles);
  if (!q.ok()) return make_error(q.error());
  Statement& s = **q;
  s.bind(1, st.volume_id).bind(2, folder_id);
  while (true) {
    auto row = s.step();
    if (!row.ok()) return make_error(row.error());
    if (!*row) break;
    StoredFileRows::Row r{};
    std::string_view key = s.text(0);
    r.key_offset = st.file_rows.arena.size();
    r.key_length = key.size();
    st.file_rows.arena.append(key);
    r.size = std::max<int64_t>(s.int64(1), 0);
    r.minute = s.int64(2);
    r.id = s.int64(4);
    r.has_hash = !s.is_null(3);
    if (r.has_hash) {
      std::string_view h = s.text(3);
      r.hash_offset = st.file_rows.arena.size();
      r.hash_length = h.size();
      st.file_rows.arena.append(h);
    }
    st.file_rows.rows.push_back(r);
  }
  s.reset();
  auto& rows = st.file_rows.rows;
  const auto& fr = st.file_rows;
  auto by_key = [&fr](const StoredFileRows::Row& a, const StoredFileRows::Row& b) {
    return fr.key(a) < fr.key(b);
  };
  if (!std::is_sorted(rows.begin(), rows.end(), by_key))
    std::sort(rows.begin(), rows.end(), by_key);
  return ok_status();
}

Status delete_file(PersistState& st, std::string_view key) {
  auto d = st.db->cached(kVanishedFile);
  if (!d.ok()) return make_error(d.error());
  (*d)->bind(1, st.volume_id).bind(2, key);
  return (*d)->run();
}

// The root row written for a snapshot that has no root entry, so that its folders hang under it.
const FolderIndexMeta kRootPlaceholder{};

Status apply_folder_snapshot_changes(PersistState& st, const std::string& rel,
                                     const FolderIndexMeta& meta,
                                     std::optional<int64_t> parent_id) {
  Database& db = *st.db;
  uint64_t direct_sum = 0;
  for (const auto& [k, e] : meta.fileMap) direct_sum = saturating_add_u64(direct_sum, e.size);
  const int64_t direct = cap_to_stored(direct_sum);
  const int64_t count = cap_to_stored(meta.fileMap.size());

  int64_t folder_id = 0;
  bool is_new = false;
  std::string folder_key;
  auto found = st.stored_folders.find(rel);
  if (found != st.stored_folders.end()) {
    // This folder's stored rows are read and changed below, so what is held goes in first.
    if (auto s = st.new_files.flush(db, st.volume_id); !s.ok()) return s;
    StoredFolder& sf = found->second;
    folder_id = sf.id;
    if (sf.minute != meta.time || sf.direct != direct || sf.count != count) {
      auto u = db.cached(kChangedFolder);
      if (!u.ok()) return make_error(u.error());
      (*u)->bind(1, meta.time).bind(2, direct).bind(3, count).bind(4, folder_id);
      if (auto s = (*u)->run(); !s.ok()) return s;
    }
    // A folder written by this snapshot hangs under the row that now stands for its parent, or
    // under none. Otherwise deleting a parent that the snapshot dropped would cascade over it.
    if (!rel.empty() && sf.parent_id != parent_id) {
      auto u = db.cached(kReparent);
      if (!u.ok()) return make_error(u.error());
      bind_parent(**u, 1, parent_id);
      (*u)->bind(2, folder_id);
      if (auto s = (*u)->run(); !s.ok()) return s;
      sf.parent_id = parent_id;
    }
    sf.minute = meta.time;
    sf.direct = direct;
    sf.count = count;
  } else {
    auto ins = db.cached(kNewFolder);
    if (!ins.ok()) return make_error(ins.error());
    Statement& s = **ins;
    std::string_view name = rel_path_name(rel);
    s.bind(1, st.volume_id);
    bind_parent(s, 2, parent_id);
    folder_key = normalize_search_key(rel);
    s.bind(3, name).bind(4, normalize_search_key(name)).bind(5, rel);
    s.bind(6, folder_key).bind(7, meta.time).bind(8, direct).bind(9, count);
    if (auto r = s.run(); !r.ok()) return r;
    folder_id = db.last_insert_rowid();
    is_new = true;
    st.stored_folders.emplace(rel, StoredFolder{folder_id, parent_id, meta.time, direct, 0, count});
  }
  st.folder_ids[rel] = folder_id;
  // The placeholder says nothing about the root's contents: its mark stays as it was.
  if (&meta != &kRootPlaceholder)
    if (auto s = set_folder_listed(db, folder_id, meta.listed); !s.ok()) return s;

  // The snapshot's files in key order (keys are normally already normal and sorted).
  st.listed.clear();
  st.normalised_keys.clear();
  st.normalised_keys.reserve(meta.fileMap.size());
  bool needs_sort = false;
  for (const auto& [k, e] : meta.fileMap) {
    std::string_view key = k;
    if (!is_normal_key(k)) {
      st.normalised_keys.push_back(normalize_index_rel_path(k));
      key = st.normalised_keys.back();
      needs_sort = true;
    }
    st.listed.emplace_back(key, &e);
  }
  if (needs_sort) {
    // Keys that normalise alike: the later one in the map's order wins.
    std::stable_sort(st.listed.begin(), st.listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, const FileIndexEntry*>> unique;
    for (size_t i = 0; i < st.listed.size(); ++i) {
      if (i + 1 < st.listed.size() && st.listed[i + 1].first == st.listed[i].first) continue;
      unique.push_back(st.listed[i]);
    }
    st.listed.swap(unique);
  }

  if (is_new) {
    for (const auto& [key, entry] : st.listed)
      if (auto s = st.new_files.add(db, st.volume_id, folder_id, rel, folder_key, key, *entry);
          !s.ok())
        return s;
    return ok_status();
  }
  if (auto s = load_folder_files(st, folder_id); !s.ok()) return s;

  const auto& rows = st.file_rows.rows;
  size_t i = 0;
  for (const auto& [key, entry] : st.listed) {
    while (i < rows.size() && st.file_rows.key(rows[i]) < key) {
      if (auto s = delete_file(st, st.file_rows.key(rows[i])); !s.ok()) return s;
      ++i;
    }
    if (i < rows.size() && st.file_rows.key(rows[i]) == key) {
      const auto& r = rows[i++];
      bool same_hash = r.has_hash == entry->quick_hash.has_value() &&
                       (!r.has_hash || st.file_rows.hash(r) == *entry->quick_hash);
      if (r.size == cap_to_stored(entry->size) && r.minute == entry->modifiedMinute && same_hash)
        continue;
      // The folder's own row under the same path: only what the listing measured changes.
      if (auto s = update_file_state_by_id(db, r.id, *entry); !s.ok()) return s;
      continue;
    }
    if (auto s = insert_file_row(db, st.volume_id, folder_id, key, *entry); !s.ok()) return s;
  }
  for (; i < rows.size(); ++i)
    if (auto s = delete_file(st, st.file_rows.key(rows[i])); !s.ok()) return s;
  return ok_status();
}

Result<bool> holds_no_rows(Database& db) {
  auto any = db.prepare("SELECT EXISTS(SELECT 1 FROM files) OR EXISTS(SELECT 1 FROM folders)");
  if (!any.ok()) return make_error(any.error());
  auto row = any->step();
  if (!row.ok()) return make_error(row.error());
  return *row && any->int64(0) == 0;
}

// One transaction of the persist. `unchecked` says the connection's foreign-key checks are off,
// which is sound only while an empty database is filled; when the transaction then finds rows
// (another writer came first), it writes nothing and sets `found_rows`.
Status persist_rows(IndexConnection& conn, const BackupIndexDatabase& snapshot, bool unchecked,
                    bool& found_rows) {
  Database& db = conn.db;
  Transaction tx(db);
  if (auto s = tx.begin(); !s.ok()) return s;

  PersistState st;
  st.db = &db;
  st.volume_id = conn.volume_id;
  {
    auto q = db.cached(kReadFolders);
    if (!q.ok()) return make_error(q.error());
    Statement& s = **q;
    s.bind(1, st.volume_id);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      StoredFolder f;
      f.id = s.int64(0);
      f.minute = s.int64(2);
      f.direct = s.int64(3);
      f.aggregate = s.int64(4);
      f.count = s.int64(5);
      if (!s.is_null(6)) f.parent_id = s.int64(6);
      st.stored_folders.emplace(std::string(s.text(1)), f);
    }
    s.reset();
  }
  // An empty database (a first backup, or an index that was deleted) takes every row at once.
  // Indexes a database made before still holds, which no query reads any more, are dropped for
  // good; the current ones stay and take the rows as they come, nearly in their own order, which
  // costs no more than sorting them afterwards and keeps a million-file sort out of memory (the
  // temporary store is memory). The search structure is left unbuilt: filling
  // it would cost the backup a third of its save for what only speeds up searches, and the first
  // search builds it in the background while the scan answers (with the same hits).
  bool bulk = false;
  if (st.stored_folders.empty()) {
    auto empty = holds_no_rows(db);
    if (!empty.ok()) return make_error(empty.error());
    bulk = *empty;
  }
  if (unchecked && !bulk) {
    found_rows = true;
    return ok_status();
  }
  if (bulk) {
    // Rows go in in key order: a small cache does, and a first backup's memory stays that of its
    // file list rather than of two databases.
    if (auto s = db.exec("PRAGMA cache_size=-8192;\nPRAGMA mmap_size=0;"); !s.ok()) return s;
    if (auto s = drop_secondary_indexes(db); !s.ok()) return s;
    if (auto s = create_secondary_indexes(db); !s.ok()) return s;
    if (auto s = suspend_search_structure(db); !s.ok()) return s;
    if (auto s = drop_search_triggers(db); !s.ok()) return s;
  }
  std::unordered_map<std::string, int64_t> stored_aggregates;
  stored_aggregates.reserve(st.stored_folders.size());
  for (const auto& [k, f] : st.stored_folders) stored_aggregates.emplace(k, f.aggregate);

  struct Item {
    std::string rel;
    const FolderIndexMeta* meta;
  };
  std::vector<Item> items;
  items.reserve(snapshot.folders.size());
  for (const auto& [key, meta] : snapshot.folders) {
    items.push_back({normalize_index_rel_path(key), &meta});
  }
  // In path order: a parent's path is a prefix of its folders', so it is written before them,
  // and rows go into the path-keyed B-trees nearly in key order instead of in hash order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.rel < b.rel; });

  std::unordered_set<std::string> written;
  written.reserve(items.size() + 1);
  // Without a root entry the root row is written first (empty), so that top-level folders hang
  // under it rather than being taken off the tree.
  if (items.empty() || !items.front().rel.empty()) {
    if (auto s = apply_folder_snapshot_changes(st, "", kRootPlaceholder, std::nullopt); !s.ok())
      return s;
    written.insert("");
  }
  for (const auto& item : items) {
    std::optional<int64_t> parent;
    if (!item.rel.empty()) {
      auto p = st.folder_ids.find(parent_rel_path(item.rel));
      if (p != st.folder_ids.end()) parent = p->second;
    }
    if (auto s = apply_folder_snapshot_changes(st, item.rel, *item.meta, parent); !s.ok()) return s;
    written.insert(item.rel);
  }
  if (auto s = st.new_files.flush(db, st.volume_id); !s.ok()) return s;

  {
    auto d = db.cached(kVanishedFolder);
    if (!d.ok()) return make_error(d.error());
    for (const auto& [rel, f] : st.stored_folders) {
      if (written.count(rel)) continue;
      (*d)->bind(1, f.id);
      if (auto s = (*d)->run(); !s.ok()) return s;
    }
  }

  auto aggregates = compute_aggregate_sizes(snapshot);
  {
    auto u = db.cached(kAggregate);
    if (!u.ok()) return make_error(u.error());
    for (const auto& [rel, id] : st.folder_ids) {
      auto a = aggregates.find(rel);
      int64_t value = a == aggregates.end() ? 0 : cap_to_stored(a->second);
      auto stored = stored_aggregates.find(rel);
      if (stored != stored_aggregates.end() && stored->second == value) continue;
      (*u)->bind(1, value).bind(2, id);
      if (auto s = (*u)->run(); !s.ok()) return s;
    }
  }
  if (bulk) {
    if (auto s = restore_search_triggers(db); !s.ok()) return s;
  }
  {
    auto u = db.cached(kVolumeStamp);
    if (!u.ok()) return make_error(u.error());
    (*u)->bind(1, static_cast<int64_t>(std::time(nullptr))).bind(2, st.volume_id);
    if (auto s = (*u)->run(); !s.ok()) return s;
  }
  const bool whole = !items.empty() && items.front().rel.empty() &&
                     std::all_of(items.begin(), items.end(),
                                 [](const Item& i) { return i.meta->listed; });
  if (whole)
    if (auto s = mark_volume_built(db, st.volume_id); !s.ok()) return s;
  return tx.commit();
}

// `kept`, when given, takes the connection once the save committed, and `filled_empty` says
// whether that save filled an empty database.
Status persist_attempt(std::string_view root, const BackupIndexDatabase& snapshot,
                       std::string& database_path, std::optional<IndexConnection>* kept = nullptr,
                       bool* filled_empty = nullptr) {
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  database_path = conn->path.string();
  Database& db = conn->db;
  if (auto s = use_bulk_settings(db); !s.ok()) return s;
  // An empty database takes rows whose parents this same transaction wrote, and none is deleted,
  // so checking each row's references (two look-ups and a statement journal per row) guards
  // nothing. The setting holds for whole transactions only, so it is chosen before one begins.
  auto empty = holds_no_rows(db);
  if (!empty.ok()) return make_error(empty.error());
  if (*empty) {
    if (auto s = db.exec("PRAGMA foreign_keys=OFF"); !s.ok()) return s;
    bool found_rows = false;
    Status s = persist_rows(*conn, snapshot, true, found_rows);
    if (s.ok() && !found_rows) {
      if (filled_empty) *filled_empty = true;
      if (kept) kept->emplace(std::move(conn).value());
    }
    if (!s.ok() || !found_rows) return s;
    // Another writer filled the database meanwhile: its rows are compared and kept, and a vanished
    // folder's delete must take its files along, so the checks are back on.
    if (auto on = db.exec("PRAGMA foreign_keys=ON"); !on.ok()) return on;
  }
  bool found_rows = false;
  Status s = persist_rows(*conn, snapshot, false, found_rows);
  if (s.ok() && kept) kept->emplace(std::move(conn).value());
  return s;
}

Result<int64_t> data_version(Database& db) {
  auto q = db.prepare("PRAGMA data_version");
  if (!q.ok()) return make_error(q.error());
  auto row = q->step();
  if (!row.ok()) return make_error(row.error());
  if (!*row) return make_error("no data version");
  return q->int64(0);
}

// The columns of a table as one text (name, type, not-null, default, key), to tell whether two
// databases lay a table out alike: a database made by an older version holds its added columns
// last, and a copy of whole rows must not shift them.
Result<std::string> table_layout(Database& db, const char* schema, const char* table) {
  auto q = db.prepare(
      "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
      "coalesce(dflt_value, '') || ':' || pk, ',') FROM pragma_table_info(?1, ?2)");
  if (!q.ok()) return make_error(q.error());
  q->bind(1, std::string_view(table)).bind(2, std::string_view(schema));
  auto row = q->step();
  if (!row.ok()) return make_error(row.error());
  if (!*row || q->is_null(0)) return std::string();
  return std::string(q->text(0));
}

// A read-only URI for ATTACH: whatever the path holds, it cannot be read as URI syntax.
std::string read_only_uri(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (plain || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri + "?mode=ro";
}

// Detaches the source database however the copy ends (after its transaction is over).
struct AttachedSource {
  Database& db;
  bool attached = false;
  ~AttachedSource() {
    if (attached) (void)db.exec("DETACH DATABASE kel_source");
  }
};

// Fills the empty database of `destination_root` with the rows `source` has just written into its
// own empty database from the same snapshot: whole rows copied table to table (SQLite copies the
// records and the index entries as they are, without taking them apart), instead of building
// every row and its keys a second time. Yes when the copy was made; no when the two databases do
// not allow it (the destination holds rows, the volumes are numbered apart, the tables are laid
// out apart, or another writer changed the source since its save), and then nothing was written.
Result<bool> copy_filled_index(IndexConnection& source, std::string_view destination_root,
                               std::string& database_path) {
  auto version = data_version(source.db);
  if (!version.ok()) return make_error(version.error());
  auto conn = open_index_database(destination_root);
  if (!conn.ok()) return make_error(conn.error());
  database_path = conn->path.string();
  Database& db = conn->db;
  if (conn->volume_id != source.volume_id) return false;
  auto empty = holds_no_rows(db);
  if (!empty.ok()) return make_error(empty.error());
  if (!*empty) return false;
  if (auto s = db.exec("PRAGMA cache_size=-8192;\nPRAGMA mmap_size=0;\nPRAGMA foreign_keys=OFF");
      !s.ok())
    return make_error(s.error());
  AttachedSource attached{db};
  {
    // Read-only: a statement that meant the destination can never write the source.
    auto a = db.prepare("ATTACH DATABASE ?1 AS kel_source");
    if (!a.ok()) return make_error(a.error());
    a->bind(1, read_only_uri(source.path.string()));
    if (auto s = a->run(); !s.ok()) return make_error(s.error());
    attached.attached = true;
  }
  for (const char* table : {"folders", "files", "listed_folders", "built_volumes"}) {
    auto mine = table_layout(db, "main", table);
    if (!mine.ok()) return make_error(mine.error());
    auto theirs = table_layout(db, "kel_source", table);
    if (!theirs.ok()) return make_error(theirs.error());
    if (mine->empty() || *mine != *theirs) return false;
  }

  Transaction tx(db);
  if (auto s = tx.begin(); !s.ok()) return make_error(s.error());
  empty = holds_no_rows(db);
  if (!empty.ok()) return make_error(empty.error());
  if (!*empty) return false;
  // The destination takes the source's indexes and none of its triggers: only then are the rows
  // and index entries copied as they stand. The search structure stays unbuilt, as after a save
  // into an empty database.
  if (auto s = drop_secondary_indexes(db); !s.ok()) return make_error(s.error());
  if (auto s = create_secondary_indexes(db); !s.ok()) return make_error(s.error());
  if (auto s = suspend_search_structure(db); !s.ok()) return make_error(s.error());
  if (auto s = drop_search_triggers(db); !s.ok()) return make_error(s.error());
  // Marks left by rows deleted while checks were off belong to no folder of the copy.
  if (auto s = db.exec("DELETE FROM main.listed_folders;\n"
                       "INSERT INTO main.folders SELECT * FROM kel_source.folders;\n"
                       "INSERT INTO main.files SELECT * FROM kel_source.files;\n"
                       "INSERT INTO main.listed_folders SELECT * FROM kel_source.listed_folders;");
      !s.ok())
    return make_error(s.error());
  {
    auto b = db.prepare(
        "INSERT INTO main.built_volumes(volume_id, built_at) SELECT volume_id, built_at "
        "FROM kel_source.built_volumes WHERE volume_id=?1 "
        "ON CONFLICT(volume_id) DO UPDATE SET built_at=excluded.built_at");
    if (!b.ok()) return make_error(b.error());
    b->bind(1, conn->volume_id);
    if (auto s = b->run(); !s.ok()) return make_error(s.error());
  }
  if (auto s = restore_search_triggers(db); !s.ok()) return make_error(s.error());
  {
    auto u = db.cached(kVolumeStamp);
    if (!u.ok()) return make_error(u.error());
    (*u)->bind(1, static_cast<int64_t>(std::time(nullptr))).bind(2, conn->volume_id);
    if (auto s = (*u)->run(); !s.ok()) return make_error(s.error());
  }
  // The rows read above are those of the source's save only when no other connection has
  // committed to it since: the copy read the source after the version was first taken.
  auto now = data_version(source.db);
  if (!now.ok()) return make_error(now.error());
  if (*now != *version) return false;
  if (auto s = tx.commit(); !s.ok()) return make_error(s.error());
  return true;
}

}  // namespace

std::unordered_map<std::string, uint64_t> compute_aggregate_sizes(
    const BackupIndexDatabase& snapshot) {
  std::unordered_map<std::string, uint64_t> table;
  table.reserve(snapshot.folders.size());
  for (const auto& [key, meta] : snapshot.folders) table[normalize_index_rel_path(key)] = meta.size;
  std::vector<std::pair<size_t, const std::string*>> order;
  order.reserve(table.size());
  for (const auto& [path, size] : table) order.emplace_back(index_rel_path_depth(path), &path);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, path] : order) {
    if (path->empty()) continue;
    auto parent = table.find(parent_rel_path(*path));
    if (parent != table.end()) parent->second = saturating_add_u64(parent->second, table.at(*path));
  }
  return table;
}

Result<int64_t> insert_folder_row(Database& db, int64_t volume_id, std::optional<int64_t> parent_id,
                                  std::string_view rel_path, const FolderIndexMeta& meta,
                                  uint64_t aggregate) {
  auto ins = db.cached(kFullFolderRow);
  if (!ins.ok()) return make_error(ins.error());
  Statement& s = **ins;
  uint64_t direct = 0;
  for (const auto& [k, e] : meta.fileMap) direct = saturating_add_u64(direct, e.size);
  std::string_view name = rel_path_name(rel_path);
  s.bind(1, volume_id);
  bind_parent(s, 2, parent_id);
  s.bind(3, name).bind(4, normalize_search_key(name)).bind(5, rel_path);
  s.bind(6, normalize_search_key(rel_path)).bind(7, meta.time).bind(8, cap_to_stored(direct));
  s.bind(9, cap_to_stored(aggregate)).bind(10, cap_to_stored(meta.filesCount));
  if (auto r = s.run(); !r.ok()) return make_error(r.error());
  return db.last_insert_rowid();
}

Status persist_volume_snapshot(std::string_view root, const BackupIndexDatabase& snapshot) {
  std::string database_path;
  Status st = retry_when_busy([&] { return persist_attempt(root, snapshot, database_path); });
  if (st.ok()) evict_index_query_cache_at(database_path);
  return st;
}

PairSaveOutcome persist_snapshot_into_both(std::string_view source_root,
                                           std::string_view destination_root,
                                           const BackupIndexDatabase& snapshot) {
  PairSaveOutcome out;
  std::optional<IndexConnection> source;
  bool filled_empty = false;
  std::string source_path;
  out.source = retry_when_busy([&] {
    source.reset();
    filled_empty = false;
    return persist_attempt(source_root, snapshot, source_path, &source, &filled_empty);
  });
  if (out.source.ok()) evict_index_query_cache_at(source_path);
  if (out.source.ok() && filled_empty && source &&
      index_database_path(source_root) != index_database_path(destination_root)) {
    std::string destination_path;
    auto copied = copy_filled_index(*source, destination_root, destination_path);
    if (copied.ok() && *copied) {
      evict_index_query_cache_at(destination_path);
      return out;
    }
  }
  source.reset();
  out.destination = persist_volume_snapshot(destination_root, snapshot);
  return out;
}

}  // namespace kel::index_store
