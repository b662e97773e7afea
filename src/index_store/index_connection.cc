#include "index_store/index_connection.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "index_store/change_provider.h"
#include "index_store/index_paths.h"
#include "index_store/index_settings.h"
#include "index_store/listed_marks.h"
#include "index_store/query_cache.h"
#include "index_store/search_structure.h"

namespace kel::index_store {
namespace {

constexpr const char* kTableScript = R"sql(
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS volumes (
  id INTEGER PRIMARY KEY,
  root TEXT NOT NULL,
  identity TEXT NOT NULL UNIQUE,
  filesystem TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT 'folder',
  journal_id TEXT NOT NULL DEFAULT '',
  last_cursor TEXT NOT NULL DEFAULT '',
  path_generation INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  rel_path_normalized TEXT NOT NULL,
  modified_minute INTEGER NOT NULL DEFAULT 0,
  direct_size INTEGER NOT NULL DEFAULT 0,
  aggregate_size INTEGER NOT NULL DEFAULT 0,
  files_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(volume_id, rel_path)
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  file_reference TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  extension TEXT NOT NULL DEFAULT '',
  rel_path TEXT NOT NULL,
  rel_path_normalized TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  modified_minute INTEGER NOT NULL DEFAULT 0,
  quick_hash TEXT,
  flags INTEGER NOT NULL DEFAULT 0,
  UNIQUE(volume_id, rel_path)
);
CREATE TABLE IF NOT EXISTS thumbnail_manifest (
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  cache_path TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(volume_id, rel_path)
);
CREATE TABLE IF NOT EXISTS dirty_folders (
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(volume_id, rel_path)
);
)sql";

// The secondary indexes of the row tables are the ones some query of the program reads through
// (each query's plan checked with EXPLAIN QUERY PLAN): a folder's children in name order, which
// also serves every look by volume. Lookups by path use the tables' own unique keys, and name,
// extension, size, time and normalised-path searches scan in path order or go through the search
// structure, so indexes on those columns only cost every write. Databases made before keep theirs;
// nothing reads through them.
constexpr const char* kReadIndexScript = R"sql(
CREATE INDEX IF NOT EXISTS idx_folders_parent_read ON folders(volume_id, parent_id, name_normalized, name, aggregate_size, modified_minute);
CREATE INDEX IF NOT EXISTS idx_files_parent_read ON files(volume_id, folder_id, name_normalized, name, size, modified_minute);
CREATE INDEX IF NOT EXISTS idx_dirty_folders_queue ON dirty_folders(volume_id, priority DESC, queued_at ASC);
)sql";

constexpr const char* kMigrateV1 = R"sql(
ALTER TABLE folders ADD COLUMN rel_path_normalized TEXT NOT NULL DEFAULT '';
ALTER TABLE files ADD COLUMN rel_path_normalized TEXT NOT NULL DEFAULT '';
UPDATE folders SET rel_path_normalized=lower(replace(rel_path, '\', '/'));
UPDATE files SET rel_path_normalized=lower(replace(rel_path, '\', '/'));
CREATE INDEX idx_folders_rel_normalized ON folders(volume_id, rel_path_normalized);
CREATE INDEX idx_files_rel_normalized ON files(volume_id, rel_path_normalized);
)sql";

constexpr const char* kMigrateV2 = R"sql(
CREATE TABLE IF NOT EXISTS dirty_folders (
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(volume_id, rel_path)
);
)sql";

constexpr const char* kMigrateV3 =
    "ALTER TABLE volumes ADD COLUMN path_generation INTEGER NOT NULL DEFAULT 0;";

// Every object of the current schema; when all are present the set-up scripts can be skipped, so
// that opening an up-to-date database takes no write lock.
constexpr const char* kSchemaObjectCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ("
    "'schema_meta','volumes','folders','files','thumbnail_manifest','dirty_folders',"
    "'idx_folders_parent_read','idx_files_parent_read','idx_dirty_folders_queue',"
    "'listed_folders','built_volumes',"
    "'search_build','folder_search','folder_search_insert','folder_search_delete',"
    "'folder_search_update','file_search','file_search_insert','file_search_delete',"
    "'file_search_update')";
constexpr int64_t kSchemaObjects = 20;

constexpr const char* kVersionSeed =
    "INSERT INTO schema_meta(key, value) VALUES('schema_version', ?1) "
    "ON CONFLICT(key) DO NOTHING";
constexpr const char* kVersionRead = "SELECT value FROM schema_meta WHERE key='schema_version'";
constexpr const char* kVersionStep = "UPDATE schema_meta SET value=?1 WHERE key='schema_version'";
constexpr const char* kVolumeRegister =
    "INSERT INTO volumes(root, identity, filesystem, provider, updated_at) "
    "VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(identity) DO UPDATE SET root=excluded.root, filesystem=excluded.filesystem, "
    "provider=excluded.provider, updated_at=excluded.updated_at";
constexpr const char* kVolumeRead =
    "SELECT id, root, filesystem, provider FROM volumes WHERE identity=?1";

std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

Result<uint32_t> parse_schema_version(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return make_error("cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return make_error("invalid digit found in string");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return make_error("number too large to fit in target type");
  }
  return static_cast<uint32_t>(v);
}

Result<uint32_t> read_schema_version(Database& db) {
  auto stmt = db.prepare(kVersionRead);
  if (!stmt.ok()) return make_error(stmt.error());
  auto row = stmt->step();
  if (!row.ok()) return make_error(row.error());
  // A missing row reads as the empty text, which does not parse.
  std::string text = *row ? std::string(stmt->text(0)) : std::string();
  return parse_schema_version(text);
}

Status run_migrations(Database& db, uint32_t from) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;
  for (uint32_t v = from; v < kIndexSchemaVersion; ++v) {
    Status st;
    if (v == 1)
      st = db.exec(kMigrateV1);
    else if (v == 2)
      st = db.exec(kMigrateV2);
    else if (v == 3)
      st = db.exec(kMigrateV3);
    else if (v == 4)
      st = db.exec(kListedMarksSchema);
    else if (v == 5)
      st = ensure_search_structure(db);
    if (!st.ok()) return st;
    auto step = db.prepare(kVersionStep);
    if (!step.ok()) return make_error(step.error());
    step->bind(1, std::to_string(v + 1));
    if (auto r = step->run(); !r.ok()) return r;
  }
  return tx.commit();
}

Status ensure_schema(Database& db) {
  {
    auto count = db.prepare(kSchemaObjectCount);
    if (!count.ok()) return make_error(count.error());
    auto row = count->step();
    if (!row.ok()) return make_error(row.error());
    if (*row && count->int64(0) == kSchemaObjects) {
      count->reset();
      auto version = read_schema_version(db);
      if (version.ok() && *version == kIndexSchemaVersion) return ok_status();
    }
  }
  if (auto st = db.exec(kTableScript); !st.ok()) return st;
  if (auto st = db.exec(kListedMarksSchema); !st.ok()) return st;
  {
    auto seed = db.prepare(kVersionSeed);
    if (!seed.ok()) return make_error(seed.error());
    seed->bind(1, std::to_string(kIndexSchemaVersion));
    if (auto st = seed->run(); !st.ok()) return st;
  }
  auto version = read_schema_version(db);
  if (!version.ok()) return make_error(version.error());
  if (*version > kIndexSchemaVersion) {
    return make_error("SQLite index schema " + std::to_string(*version) +
                      " is newer than supported schema " + std::to_string(kIndexSchemaVersion));
  }
  if (*version < kIndexSchemaVersion) {
    if (auto st = run_migrations(db, *version); !st.ok()) return st;
  }
  // Also puts back a structure whose parts went missing, unbuilt, so it never answers stale.
  if (auto st = ensure_search_structure(db); !st.ok()) return st;
  return db.exec(kReadIndexScript);
}

Result<int64_t> register_volume(Database& db, std::string_view root) {
  std::string root_key = normalize_root_key(root);
  std::string identity = volume_identity_for_root(root);
  ProviderDescriptor descriptor = provider_descriptor_for_root(root);
  std::string filesystem = descriptor.file_system;
  std::string provider = descriptor.folder_scan ? "folder" : "usn";

  auto read = db.prepare(kVolumeRead);
  if (!read.ok()) return make_error(read.error());
  read->bind(1, identity);
  auto row = read->step();
  if (!row.ok()) return make_error(row.error());
  // Nothing to record: leave the file alone so readers never wait behind a writer for an open.
  if (*row && read->text(1) == root_key && read->text(2) == filesystem && read->text(3) == provider)
    return read->int64(0);
  read->reset();

  auto reg = db.prepare(kVolumeRegister);
  if (!reg.ok()) return make_error(reg.error());
  reg->bind(1, root_key).bind(2, identity).bind(3, filesystem).bind(4, provider);
  reg->bind(5, static_cast<int64_t>(std::time(nullptr)));
  if (auto st = reg->run(); !st.ok()) return make_error(st.error());

  read->bind(1, identity);
  row = read->step();
  if (!row.ok()) return make_error(row.error());
  if (!*row) return make_error("volume row missing after registration");
  return read->int64(0);
}

}  // namespace

// Only a file that SQLite cannot use as an index is moved aside: one it reports corrupt or not a
// database, or whose schema is not this program's. Everything else (busy or locked, a newer
// schema, failures of the surroundings such as disk full, I/O, permissions or memory) says
// nothing about the file, and moving it would throw away a good index.
bool is_unusable_database_error(std::string_view error) {
  if (is_busy_or_locked_error(error)) return false;
  for (std::string_view needle :
       {"database disk image is malformed", "file is not a database",
        // the version row: missing or not a number
        "cannot parse integer from empty string", "invalid digit found in string",
        "number too large to fit in target type",
        // tables of the same names made by something else
        "no such column", "no such table", "has no column named"})
    if (error.find(needle) != std::string_view::npos) return true;
  return false;
}

namespace {

// Moves the database at `path` aside; the name it got, or "(no file)".
std::string move_database_aside(const std::filesystem::path& path) {
  std::error_code ec;
  std::string moved = "(no file)";
  if (!std::filesystem::exists(path, ec)) return moved;
  std::string base = path.string() + ".corrupt-" + local_time_text("%Y%m%d-%H%M%S");
  std::string target = base;
  // Two quarantines within one second must not overwrite the first moved file.
  for (int n = 1; std::filesystem::exists(target, ec); ++n) target = base + "-" + std::to_string(n);
  std::filesystem::rename(path, target, ec);
  if (!ec) {
    std::error_code ignored;
    std::filesystem::remove(path.string() + "-wal", ignored);
    std::filesystem::remove(path.string() + "-shm", ignored);
    moved = target;
  }
  return moved;
}

// Names of the indexes that drop_secondary_indexes removes; create_secondary_indexes builds again
// those the two schema scripts still hold (CREATE INDEX IF NOT EXISTS). The others are those of
// databases made before, which an empty database taking a bulk load no longer needs.
constexpr const char* kSecondaryIndexes[] = {
    "idx_folders_parent",        "idx_folders_name",          "idx_files_parent",
    "idx_files_name",            "idx_files_ext",             "idx_files_size",
    "idx_files_modified",        "idx_folders_rel_normalized", "idx_files_rel_normalized",
    "idx_folders_parent_read",   "idx_files_parent_read"};

// Every CREATE INDEX line of a schema script.
std::string index_lines_of(std::string_view script) {
  std::string out;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    if (line.starts_with("CREATE INDEX")) {
      out.append(line);
      out.push_back('\n');
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string index_schema_sql() {
  return std::string(kTableScript) + kListedMarksSchema + kReadIndexScript;
}

Status drop_secondary_indexes(Database& db) {
  std::string sql;
  for (const char* name : kSecondaryIndexes) sql += std::string("DROP INDEX IF EXISTS ") + name + ";\n";
  return db.exec(sql);
}

Status create_secondary_indexes(Database& db) {
  return db.exec(index_lines_of(kTableScript) + index_lines_of(kReadIndexScript));
}

void set_index_database_aside(std::string_view root, std::string_view reason) {
  const std::filesystem::path path = index_database_path(root);
  const std::string moved = move_database_aside(path);
  evict_index_query_cache_at(path.string());
  append_index_recovery_log("SQLite index quarantined: " + path.string() + " -> " + moved +
                            " | " + std::string(reason));
}

bool is_busy_or_locked_error(std::string_view error) {
  std::string lower(error);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view needle : {"database is locked", "database table is locked",
                                  "database is busy", "sqlite_busy", "sqlite_locked"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

Result<IndexConnection> prepare_index_connection(std::string_view root,
                                                 const std::filesystem::path& path) {
  IndexSettings settings = index_settings();
  auto opened = Database::open(path);
  if (!opened.ok()) return make_error(opened.error());
  IndexConnection conn;
  conn.db = std::move(opened).value();
  conn.path = path;
  uint64_t timeout = std::max<uint64_t>(settings.busy_timeout_ms, 100);
  if (timeout > INT_MAX) timeout = INT_MAX;
  if (auto st = conn.db.set_busy_timeout(static_cast<int>(timeout)); !st.ok())
    return make_error(st.error());
  uint32_t pages = std::max<uint32_t>(settings.wal_auto_checkpoint_pages, 1);
  // A new database takes 8 KiB pages (an existing one keeps its own): a backup writes its rows
  // in bulk, and half as many pages go through the log and the checkpoint; larger pages made
  // the bulk save itself slower.
  std::string pragmas =
      "PRAGMA page_size=8192;\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nPRAGMA foreign_keys=ON;\n"
      "PRAGMA temp_store=MEMORY;\nPRAGMA wal_autocheckpoint=" +
      std::to_string(pages) + ";";
  if (auto st = conn.db.exec(pragmas); !st.ok()) return make_error(st.error());
  if (auto st = ensure_schema(conn.db); !st.ok()) return make_error(st.error());
  auto id = register_volume(conn.db, root);
  if (!id.ok()) return make_error(id.error());
  conn.volume_id = *id;
  return conn;
}

Result<IndexConnection> open_index_database(std::string_view root) {
  std::filesystem::path path = index_database_path(root);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error(ec.message());

  auto first = prepare_index_connection(root, path);
  if (first.ok()) return first;
  const std::string e1 = first.error();
  if (!is_unusable_database_error(e1)) return make_error(e1);

  const std::string moved = move_database_aside(path);
  append_index_recovery_log("SQLite index quarantined: " + path.string() + " -> " + moved + " | " +
                            e1);

  auto second = prepare_index_connection(root, path);
  if (!second.ok()) {
    return make_error("Cannot open SQLite index after quarantine: " + second.error() +
                      ". Original error: " + e1);
  }
  second->recreated = true;
  return second;
}

Result<bool> delete_index_database(std::string_view root) {
  std::filesystem::path path = index_database_path(root);
  std::error_code ec;
  bool existed = std::filesystem::is_regular_file(path, ec);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path p = path.string() + suffix;
    std::error_code e;
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, e))) continue;
    if (!std::filesystem::remove(p, e) && e) return make_error(e.message());
  }
  evict_index_query_cache_at(path.string());
  return existed;
}

Status use_bulk_settings(Database& db) {
  return db.exec("PRAGMA cache_size=-65536;\nPRAGMA mmap_size=268435456;");
}

Status retry_when_busy(const std::function<Status()>& attempt) {
  constexpr int kAttempts = 6;
  for (int n = 0;; ++n) {
    Status st = attempt();
    if (st.ok()) return st;
    if (!is_busy_or_locked_error(st.error()) || n + 1 >= kAttempts) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds((n + 1) * 250));
  }
}

}  // namespace kel::index_store
