#pragma once
// Opening a root's index database: connection settings, the schema (version 6) and its
// migrations, the root's volume row, and recovery of a file that SQLite cannot use. Every index
// operation opens its own connection here, uses it for one unit of work and closes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "index_store/sqlite_db.h"
#include "shared/result.h"

namespace kel::index_store {

inline constexpr uint32_t kIndexSchemaVersion = 6;

struct IndexConnection {
  Database db;
  int64_t volume_id = 0;
  // Set when this open moved an unusable file aside and created a fresh database.
  bool recreated = false;
  std::filesystem::path path;
};

// Opens (creating or migrating as needed) the database of `root`. A file SQLite reports as
// corrupt or not a database, or one whose schema cannot be read or migrated, is moved aside to
// "<name>.corrupt-<local time>" with a line in index-recovery.log, and a fresh database is made
// once. A busy or locked database, and a database of a newer schema, are never moved aside.
Result<IndexConnection> open_index_database(std::string_view root);

// One set-up attempt on `path` (no recovery).
Result<IndexConnection> prepare_index_connection(std::string_view root,
                                                 const std::filesystem::path& path);

// Whether an error text says the file cannot serve as an index: corrupt, not a database, or of a
// schema this program does not know. Busy, locked, newer schema, full disk, I/O, permission and
// memory errors say nothing about the file: false.
bool is_unusable_database_error(std::string_view error);

// Moves the root's database aside as open_index_database does with an unusable one (its -wal and
// -shm files removed), so the next open builds a fresh one. For corruption that SQLite reports
// only later, in the middle of reads or writes. Every connection to it should be closed first.
void set_index_database_aside(std::string_view root, std::string_view reason);

// Whether an error text says the database was busy or locked (worth retrying).
bool is_busy_or_locked_error(std::string_view error);

// Removes the root's database and its -wal, -shm and -journal files, then evicts the root from
// the query cache. Returns whether the database file existed.
Result<bool> delete_index_database(std::string_view root);

// Gives a connection that reads or writes a whole volume a larger page cache and memory-mapped
// reads, so a snapshot's many index updates and lookups stay in memory.
Status use_bulk_settings(Database& db);

// Runs `attempt` up to six times while it fails with a busy or locked error, sleeping
// (n + 1) × 250 ms after failed attempt n. Other errors are returned at once, unchanged.
Status retry_when_busy(const std::function<Status()>& attempt);

// The secondary indexes of the folders and files tables (every one but their unique keys): the
// drop removes those of the current schema and those older databases hold; the create makes the
// current ones again. Both run inside the caller's transaction.
Status drop_secondary_indexes(Database& db);
Status create_secondary_indexes(Database& db);

// The SQL text that creates the current schema (tables, then the read indexes); for tests.
std::string index_schema_sql();

}  // namespace kel::index_store
