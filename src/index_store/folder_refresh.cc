/*
 * Compares a folder's stored rows with a listing and writes the difference in one transaction.
 * Both refresh calls normalise the path and run refresh_attempt under retry_when_busy, one on a
 * connection opened anew per attempt, the other on the caller's, and evict the database's query
 * cache after success. An attempt makes the folder chain, drops sub-folders and files the listing
 * lacks, writes new or changed files, then stores the sizes. The size change goes to the ancestors
 * at once, or is owed in PendingAggregates, which the caller later writes with
 * apply_pending_aggregates and then empties.
 */
#include "index_store/folder_refresh.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/listed_marks.h"
#include "index_store/query_cache.h"
#include "index_store/search_key.h"

namespace kel::index_store {
namespace {

constexpr const char* kFindByPath =
    "SELECT id, parent_id FROM folders WHERE volume_id=?1 AND rel_path=?2";
// DO NOTHING raises no error when the path is taken, so ensure_folder_row has to look at the
// change count to learn whether a row was made.
constexpr const char* kCreateFolder =
    "INSERT INTO folders("
    "volume_id, parent_id, name, name_normalized, rel_path, rel_path_normalized,"
    "modified_minute, direct_size, aggregate_size, files_count"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 0, 0, 0) "
    "ON CONFLICT(volume_id, rel_path) DO NOTHING";
constexpr const char* kSetParent = "UPDATE folders SET parent_id=?1 WHERE id=?2";
constexpr const char* kOldSizes = "SELECT direct_size, aggregate_size FROM folders WHERE id=?1";
constexpr const char* kStoredSubFolders =
    "SELECT id, rel_path, aggregate_size FROM folders WHERE volume_id=?1 AND parent_id=?2";
// The sub-folder and file rows below go with it through ON DELETE CASCADE, which works only while
// foreign_keys is ON, as prepare_index_connection sets it for the connection.
constexpr const char* kDropFolder = "DELETE FROM folders WHERE id=?1";
constexpr const char* kStoredFiles =
    "SELECT rel_path, size, modified_minute, quick_hash, id FROM files "
    "WHERE volume_id=?1 AND folder_id=?2";
// The conflict branch keeps the row's id, file_reference and flags, since it does not set them.
constexpr const char* kFileUpsert =
    "INSERT INTO files("
    "volume_id, folder_id, name, name_normalized, extension,"
    "rel_path, rel_path_normalized, size, modified_minute, quick_hash"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(volume_id, rel_path) DO UPDATE SET "
    "folder_id=excluded.folder_id, name=excluded.name,"
    "name_normalized=excluded.name_normalized, extension=excluded.extension,"
    "rel_path_normalized=excluded.rel_path_normalized, size=excluded.size,"
    "modified_minute=excluded.modified_minute, quick_hash=excluded.quick_hash";
constexpr const char* kFileStateById =
    "UPDATE files SET size=?1, modified_minute=?2, quick_hash=?3 WHERE id=?4";
constexpr const char* kFileInsert =
    "INSERT INTO files("
    "volume_id, folder_id, name, name_normalized, extension,"
    "rel_path, rel_path_normalized, size, modified_minute, quick_hash"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kDropFile = "DELETE FROM files WHERE volume_id=?1 AND rel_path=?2";
constexpr const char* kFolderStats =
    "UPDATE folders SET modified_minute=?1, direct_size=?2,"
    "aggregate_size=MAX(0, ?3), files_count=?4 WHERE id=?5";
constexpr const char* kParentOf = "SELECT parent_id FROM folders WHERE id=?1";
constexpr const char* kAncestorAggregate =
    "UPDATE folders SET aggregate_size=MAX(0, aggregate_size + ?1) WHERE id=?2";
// The chain starts with ?2 itself, so ?2 must be the parent of the folder that changed: that
// folder's own aggregate is written separately, through kFolderStats.
constexpr const char* kAncestorsAggregate =
    "UPDATE folders SET aggregate_size=MAX(0, aggregate_size + ?1) WHERE id IN ("
    "WITH RECURSIVE chain(id, depth) AS (SELECT ?2, 0 UNION ALL "
    "SELECT f.parent_id, chain.depth + 1 FROM folders f JOIN chain ON f.id=chain.id "
    "WHERE f.parent_id IS NOT NULL AND chain.depth < 100000) SELECT id FROM chain)";
constexpr const char* kLeaveQueue = "DELETE FROM dirty_folders WHERE volume_id=?1 AND rel_path=?2";

// The row of exactly `path`, created under `parent_id` (or re-hung there) when needed.
Result<int64_t> ensure_folder_row(Database& db, int64_t volume_id, std::optional<int64_t> parent_id,
                                  std::string_view path) {
  auto find = db.cached(kFindByPath);
  if (!find.ok()) return make_error(find.error());
  Statement& f = **find;
  f.bind(1, volume_id).bind(2, path);
  auto row = f.step();
  if (!row.ok()) return make_error(row.error());
  if (*row) {
    int64_t id = f.int64(0);
    // Two absent parents count as equal. The NULL test comes first because SQLite reads a NULL
    // column as the integer 0, which would otherwise be compared as if it were an id.
    bool same_parent = parent_id ? (!f.is_null(1) && f.int64(1) == *parent_id) : f.is_null(1);
    f.reset();
    if (!same_parent) {
      // A folder stored without its parent (imported or persisted alone) joins the tree once
      // its parent is known, so that sizes reach the ancestors.
      auto set = db.cached(kSetParent);
      if (!set.ok()) return make_error(set.error());
      if (parent_id)
        (*set)->bind(1, *parent_id);
      else
        (*set)->bind_null(1);
      (*set)->bind(2, id);
      if (auto st = (*set)->run(); !st.ok()) return make_error(st.error());
    }
    return id;
  }
  f.reset();
  auto create = db.cached(kCreateFolder);
  if (!create.ok()) return make_error(create.error());
  Statement& c = **create;
  std::string_view name = rel_path_name(path);
  c.bind(1, volume_id);
  if (parent_id)
    c.bind(2, *parent_id);
  else
    c.bind_null(2);
  c.bind(3, name).bind(4, normalize_search_key(name)).bind(5, path);
  c.bind(6, normalize_search_key(path));
  if (auto st = c.run(); !st.ok()) return make_error(st.error());
  // Without a new row, last_insert_rowid would still return the id of some earlier insert, and
  // children would be hung under the wrong folder.
  if (sqlite3_changes(db.handle()) == 0)
    return make_error("Cannot create folder index path: " + std::string(path));
  return db.last_insert_rowid();
}

}  // namespace

// Walks from the root down, giving each row's id to the next as its parent. For "a/b/c" the rows
// are "", "a", "a/b" and "a/b/c", and the id of the last is returned; an empty path returns the
// root's id.
Result<int64_t> ensure_folder_chain(Database& db, int64_t volume_id, std::string_view rel_path) {
  std::string p = normalize_index_rel_path(rel_path);
  auto root = ensure_folder_row(db, volume_id, std::nullopt, "");
  if (!root.ok()) return root;
  int64_t current = *root;
  if (p.empty()) return current;
  size_t pos = 0;
  while (true) {
    size_t slash = p.find('/', pos);
    // The prefix runs from the start of the path, not from `pos`, because rel_path holds the whole
    // path below the root. It is a view into `p`, which must stay unchanged during the walk.
    std::string_view prefix(p.data(), slash == std::string::npos ? p.size() : slash);
    auto id = ensure_folder_row(db, volume_id, current, prefix);
    if (!id.ok()) return id;
    current = *id;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return current;
}

namespace {

// Serves both kFileUpsert and kFileInsert, which take the same ten parameters in the same order. A
// column added to one has to be added to the other and to the binds here.
Status write_file_row(Database& db, const char* sql, int64_t volume_id, int64_t folder_id,
                      std::string_view key, const FileIndexEntry& entry) {
  auto up = db.cached(sql);
  if (!up.ok()) return make_error(up.error());
  Statement& s = **up;
  // A save writes a row per file: the texts are read in place, all of them alive until the run
  // below has reset the statement.
  const std::string_view name = rel_path_name(key);
  const std::string name_key = normalize_search_key(name);
  const std::string extension = name_extension(name);
  const std::string path_key = normalize_search_key(key);
  s.bind(1, volume_id).bind(2, folder_id).bind_in_place(3, name).bind_in_place(4, name_key);
  s.bind_in_place(5, extension).bind_in_place(6, key).bind_in_place(7, path_key);
  // refresh_attempt compares stored sizes with cap_to_stored(entry.size) too. Both places must
  // convert alike, or a file with a capped size would look changed at each refresh.
  s.bind(8, cap_to_stored(entry.size)).bind(9, entry.modifiedMinute);
  if (entry.quick_hash)
    s.bind_in_place(10, *entry.quick_hash);
  else
    s.bind_null(10);
  return s.run();
}

}  // namespace

Status upsert_file_row(Database& db, int64_t volume_id, int64_t folder_id, std::string_view key,
                       const FileIndexEntry& entry) {
  return write_file_row(db, kFileUpsert, volume_id, folder_id, key, entry);
}

Status insert_file_row(Database& db, int64_t volume_id, int64_t folder_id, std::string_view key,
                       const FileIndexEntry& entry) {
  // The extended error code belongs to the connection and describes its latest call, so nothing
  // else may use the database between this write and the check that follows.
  Status st = write_file_row(db, kFileInsert, volume_id, folder_id, key, entry);
  // The path is taken already: the statement changed nothing, and the upsert moves that row.
  if (!st.ok() && sqlite3_extended_errcode(db.handle()) == SQLITE_CONSTRAINT_UNIQUE)
    return upsert_file_row(db, volume_id, folder_id, key, entry);
  // Other failures go back with their text intact, since retry_when_busy recognises a busy or
  // locked database by that text.
  return st;
}

Status update_file_state_by_id(Database& db, int64_t file_id, const FileIndexEntry& entry) {
  auto up = db.cached(kFileStateById);
  if (!up.ok()) return make_error(up.error());
  Statement& s = **up;
  s.bind(1, cap_to_stored(entry.size)).bind(2, entry.modifiedMinute);
  // An entry without a quick hash writes NULL, which clears a hash stored earlier.
  if (entry.quick_hash)
    s.bind_in_place(3, *entry.quick_hash);
  else
    s.bind_null(3);
  s.bind(4, file_id);
  return s.run();
}

// Finds the parent first, then updates from there upwards. With a delta of 30 for "a/b", the rows
// "a" and "" gain 30 each, while "a/b" itself is not touched.
Status propagate_aggregate_delta(Database& db, int64_t folder_id, int64_t delta) {
  if (delta == 0) return ok_status();
  auto parent_of = db.cached(kParentOf);
  if (!parent_of.ok()) return make_error(parent_of.error());
  Statement& p = **parent_of;
  p.bind(1, folder_id);
  auto row = p.step();
  if (!row.ok()) return make_error(row.error());
  if (!*row) {
    p.reset();
    return make_error("Folder index row " + std::to_string(folder_id) + " is missing");
  }
  // A NULL parent means a top row such as the root, with no ancestor to update. That is a success,
  // unlike the missing row above.
  if (p.is_null(0)) {
    p.reset();
    return ok_status();
  }
  const int64_t parent = p.int64(0);
  p.reset();
  // Every ancestor in one statement, rather than a look and an update per level for each of the
  // many folders a save refreshes. Each row is updated once; paths bound the depth, and the
  // bound only protects against a damaged parent chain.
  auto update = db.cached(kAncestorsAggregate);
  if (!update.ok()) return make_error(update.error());
  (*update)->bind(1, delta).bind(2, parent);
  return (*update)->run();
}

// Sums first and writes afterwards. With +5 owed to "a" and -2 owed to "b", both directly under
// the root, the totals are a: 5, b: -2 and root: 3, so three updates do the work of four.
Status apply_pending_aggregates(Database& db, const PendingAggregates& pending) {
  if (pending.by_parent.empty()) return ok_status();
  Transaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;
  auto parent_of = db.cached(kParentOf);
  if (!parent_of.ok()) return make_error(parent_of.error());
  // Parents already read, shared by the chains of the whole batch. An entry holding nullopt is a
  // known top row; an absent entry has not been looked up yet.
  std::unordered_map<int64_t, std::optional<int64_t>> parents;
  // Adding up before writing also matters for the clamp at 0. With 3 stored, writing -5 and then
  // +4 would give 0 and then 4, while their sum of -1 gives the right 2.
  std::unordered_map<int64_t, int64_t> totals;
  std::unordered_set<int64_t> seen;
  for (const auto& [first, delta] : pending.by_parent) {
    seen.clear();
    // Each folder of the chain once: a damaged chain that loops ends where it meets itself.
    for (std::optional<int64_t> id = first; id && seen.insert(*id).second;) {
      int64_t& total = totals[*id];
      total = saturating_add_i64(total, delta);
      auto known = parents.find(*id);
      if (known == parents.end()) {
        Statement& s = **parent_of;
        s.bind(1, *id);
        auto row = s.step();
        if (!row.ok()) return make_error(row.error());
        if (!*row) {
          s.reset();
          return make_error("Folder index row " + std::to_string(*id) + " is missing");
        }
        std::optional<int64_t> parent;
        if (!s.is_null(0)) parent = s.int64(0);
        s.reset();
        known = parents.emplace(*id, parent).first;
      }
      id = known->second;
    }
  }
  auto update = db.cached(kAncestorAggregate);
  if (!update.ok()) return make_error(update.error());
  for (const auto& [id, total] : totals) {
    // Changes that cancel out, such as +5 and -5 from two sub-folders, need no write.
    if (total == 0) continue;
    (*update)->bind(1, total).bind(2, id);
    if (auto st = (*update)->run(); !st.ok()) return st;
  }
  return tx.commit();
}

namespace {

// What a refresh needs of a stored file row: size, minute and hash to tell whether the file
// changed, and the id to rewrite it.
struct StoredFile {
  int64_t size;
  int64_t minute;
  std::optional<std::string> hash;
  int64_t id;
};

// `rel` must already be normalised, as it is compared with parent paths and used as the queue key.
// `out` is only appended to, so callers empty it before each attempt. `pending` is changed only
// after a successful commit, so a failed attempt can be repeated with the same owed sizes.
Status refresh_attempt(IndexConnection& conn, const std::string& rel,
                       const FolderIndexMeta& listing, FolderRefreshChanges& out,
                       PendingAggregates* pending) {
  Database& db = conn.db;
  const int64_t vol = conn.volume_id;
  Transaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;

  auto folder = ensure_folder_chain(db, vol, rel);
  if (!folder.ok()) return make_error(folder.error());
  const int64_t folder_id = *folder;

  // The vector keeps the listing's order for the writes and the reported changes; the set drops
  // duplicates and answers whether a stored sub-folder is still listed.
  std::vector<std::string> expected;
  std::unordered_set<std::string> expected_set;
  for (const auto& child : listing.childFolders) {
    std::string key = normalize_index_rel_path(child);
    if (expected_set.insert(key).second) expected.push_back(std::move(key));
  }

  struct StoredFolder {
    int64_t id;
    std::string rel_path;
    int64_t aggregate;
  };
  std::vector<StoredFolder> stored_folders;
  // Copies the rows out, so that no read of `folders` is still open when rows are deleted below.
  // It starts by clearing the list because it runs a second time after owed sizes are written.
  auto read_stored_folders = [&]() -> Status {
    stored_folders.clear();
    auto s = db.cached(kStoredSubFolders);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, vol).bind(2, folder_id);
    while (true) {
      auto row = (*s)->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      stored_folders.push_back({(*s)->int64(0), std::string((*s)->text(1)), (*s)->int64(2)});
    }
    (*s)->reset();
    return ok_status();
  };
  if (auto st = read_stored_folders(); !st.ok()) return st;
  // A sub-folder about to be dropped takes its size off this folder's: the size must include
  // what folders below it still owe, so the batch's owed sizes are written first (and stay owed
  // if this folder's changes are undone).
  bool flushed = false;
  if (pending != nullptr && !pending->by_parent.empty()) {
    const bool drops =
        std::any_of(stored_folders.begin(), stored_folders.end(), [&](const auto& sf) {
          return expected_set.count(normalize_index_rel_path(sf.rel_path)) == 0;
        });
    if (drops) {
      // Sizes may be owed to the very rows about to go. Left until after the drop, a later
      // apply_pending_aggregates would find such a row missing and fail as a whole.
      if (auto st = apply_pending_aggregates(db, *pending); !st.ok()) return st;
      // The aggregates read before are out of date now. A sub-folder stored with 100 and owed 20
      // must count as 120 when it is removed.
      if (auto st = read_stored_folders(); !st.ok()) return st;
      flushed = true;
    }
  }
  // Read only after the owed sizes are written, since that step may have changed this folder's own
  // aggregate as well.
  int64_t old_direct = 0, old_aggregate = 0;
  {
    auto s = db.cached(kOldSizes);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, folder_id);
    auto row = (*s)->step();
    if (!row.ok()) return make_error(row.error());
    if (*row) {
      old_direct = (*s)->int64(0);
      old_aggregate = (*s)->int64(1);
    }
    (*s)->reset();
  }

  uint64_t removed = 0;
  for (const auto& sf : stored_folders) {
    std::string key = normalize_index_rel_path(sf.rel_path);
    if (expected_set.count(key)) continue;
    // A negative aggregate counts as 0; cast to unsigned as it is, it would become a huge size.
    removed =
        saturating_add_u64(removed, static_cast<uint64_t>(std::max<int64_t>(sf.aggregate, 0)));
    auto drop = db.cached(kDropFolder);
    if (!drop.ok()) return make_error(drop.error());
    (*drop)->bind(1, sf.id);
    if (auto st = (*drop)->run(); !st.ok()) return st;
    out.deleted_prefixes.push_back(std::move(key));
  }

  for (const auto& key : expected) {
    // A direct child is hung under the id already known. A listed path with another parent goes
    // through the whole chain, which also makes the folders between.
    Result<int64_t> id = parent_rel_path(key) == rel ? ensure_folder_row(db, vol, folder_id, key)
                                                     : ensure_folder_chain(db, vol, key);
    if (!id.ok()) return make_error(id.error());
    // The listing holds only paths for sub-folders, so size and minute are given as 0.
    out.upserted.push_back(make_search_item(rel_path_name(key), key, true, 0, 0));
  }

  std::unordered_map<std::string, StoredFile> stored_files;
  {
    auto s = db.cached(kStoredFiles);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, vol).bind(2, folder_id);
    while (true) {
      auto row = (*s)->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      stored_files.emplace(
          std::string((*s)->text(0)),
          StoredFile{std::max<int64_t>((*s)->int64(1), 0), (*s)->int64(2), (*s)->optional_text(3),
                     (*s)->int64(4)});
    }
    (*s)->reset();
  }

  uint64_t new_direct = 0;
  uint64_t count = 0;
  for (const auto& [raw_key, entry] : listing.fileMap) {
    // Counted before the comparison with the stored row, because unchanged files belong to the
    // folder's totals too.
    new_direct = saturating_add_u64(new_direct, entry.size);
    ++count;
    std::string k = normalize_index_rel_path(raw_key);
    auto it = stored_files.find(k);
    bool stored = false, unchanged = false;
    int64_t stored_id = 0;
    if (it != stored_files.end()) {
      stored = true;
      stored_id = it->second.id;
      unchanged = it->second.size == cap_to_stored(entry.size) &&
                  it->second.minute == entry.modifiedMinute && entry.quick_hash == it->second.hash;
      // Matched rows leave the map whether or not they changed, so what remains after the loop is
      // the files the listing no longer has. The id was copied out first, as erasing ends the
      // iterator.
      stored_files.erase(it);
    }
    if (unchanged) continue;
    // A row of this folder under the same path differs only in what the listing measured; it is
    // reached by the id just read, without a look-up of its path.
    if (auto st = stored ? update_file_state_by_id(db, stored_id, entry)
                         : insert_file_row(db, vol, folder_id, k, entry);
        !st.ok())
      return st;
    out.upserted.push_back(
        make_search_item(rel_path_name(k), k, false, entry.size, entry.modifiedMinute));
  }
  for (const auto& [stored_key, file] : stored_files) {
    auto drop = db.cached(kDropFile);
    if (!drop.ok()) return make_error(drop.error());
    (*drop)->bind(1, vol).bind(2, stored_key);
    if (auto st = (*drop)->run(); !st.ok()) return st;
    // The row is deleted by its path exactly as stored, while the report carries the normalised
    // path.
    out.deleted_paths.push_back(normalize_index_rel_path(stored_key));
  }

  const int64_t direct = cap_to_stored(new_direct);
  // Example: direct size 100 becomes 120, the aggregate was 300 and a sub-folder of 50 was
  // dropped. The delta is 120 - 100 - 50 = -30, the new aggregate 270, and the ancestors lose 30
  // too. A sub-folder row just created adds 0, as it starts with zero sizes.
  const int64_t delta =
      saturating_sub_i64(saturating_sub_i64(direct, old_direct), cap_to_stored(removed));
  const int64_t new_aggregate = saturating_add_i64(old_aggregate, delta);
  {
    auto s = db.cached(kFolderStats);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, listing.time).bind(2, direct).bind(3, new_aggregate);
    (*s)->bind(4, cap_to_stored(count)).bind(5, folder_id);
    if (auto st = (*s)->run(); !st.ok()) return st;
  }
  // Kept aside until the commit has succeeded. It stays empty for the root, which has no parent to
  // owe anything.
  std::optional<int64_t> owed_parent;
  if (pending == nullptr) {
    if (auto st = propagate_aggregate_delta(db, folder_id, delta); !st.ok()) return st;
  } else if (delta != 0) {
    auto s = db.cached(kParentOf);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, folder_id);
    auto row = (*s)->step();
    if (!row.ok()) return make_error(row.error());
    if (*row && !(*s)->is_null(0)) owed_parent = (*s)->int64(0);
    (*s)->reset();
  }
  if (auto st = set_folder_listed(db, folder_id, true); !st.ok()) return st;
  {
    // Leaves the queue in the same transaction as the new rows, so a failed attempt keeps the
    // folder queued.
    auto s = db.cached(kLeaveQueue);
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, vol).bind(2, rel);
    if (auto st = (*s)->run(); !st.ok()) return st;
  }
  Status committed = tx.commit();
  // Must come before the folder's own delta is added below, or that new debt would be cleared with
  // the old ones.
  if (committed.ok() && flushed) pending->by_parent.clear();
  // A set owed_parent implies that `pending` is not null, so it needs no test of its own here.
  if (committed.ok() && owed_parent) {
    int64_t& owed = pending->by_parent[*owed_parent];
    owed = saturating_add_i64(owed, delta);
  }
  return committed;
}

}  // namespace

Result<FolderRefreshChanges> refresh_indexed_folder(std::string_view root,
                                                    std::string_view rel_path,
                                                    const FolderIndexMeta& listing) {
  const std::string rel = normalize_index_rel_path(rel_path);
  FolderRefreshChanges changes;
  std::string database_path;
  // Opening is part of the attempt, so a database busy at that point is retried as well. Up to six
  // attempts are made, with waits of 250, 500, 750, 1000 and 1250 ms between them: 3.75 seconds at
  // most, besides the time the attempts take.
  Status st = retry_when_busy([&]() -> Status {
    // A failed attempt may have filled the lists before its rows were undone; the next one must
    // not report those entries twice.
    changes = FolderRefreshChanges{};
    auto conn = open_index_database(root);
    if (!conn.ok()) return make_error(conn.error());
    // The connection ends with the attempt, so its path is kept for the eviction.
    database_path = conn->path.string();
    return refresh_attempt(*conn, rel, listing, changes, nullptr);
  });
  if (!st.ok()) return make_error(st.error());
  // Evicting after the commit matters: done earlier, a reader could fill the cache again with the
  // old rows.
  evict_index_query_cache_at(database_path);
  return changes;
}

Result<FolderRefreshChanges> refresh_indexed_folder_on(IndexConnection& conn,
                                                       std::string_view rel_path,
                                                       const FolderIndexMeta& listing,
                                                       PendingAggregates* pending) {
  const std::string rel = normalize_index_rel_path(rel_path);
  FolderRefreshChanges changes;
  Status st = retry_when_busy([&]() -> Status {
    changes = FolderRefreshChanges{};
    return refresh_attempt(conn, rel, listing, changes, pending);
  });
  if (!st.ok()) return make_error(st.error());
  evict_index_query_cache_at(conn.path.string());
  return changes;
}

}  // namespace kel::index_store
