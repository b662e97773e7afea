#pragma once
// Which indexed folders hold a real listing, and which volumes have been built whole. A folder row
// can also come from creating a path's ancestors or from a scan that could not read the folder;
// such a row says nothing about the folder's contents, so readers that need the contents go to
// the disk for it. The marks live in side tables of their own (schema 5), so the folder and file
// tables keep their schema-4 shape.

#include <cstdint>
#include <string_view>

#include "index_store/sqlite_db.h"
#include "shared/result.h"

namespace kel::index_store {

// The tables, for a fresh database and for the step from schema 4 to 5.
inline constexpr const char* kListedMarksSchema = R"sql(
CREATE TABLE IF NOT EXISTS listed_folders (
  folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS built_volumes (
  volume_id INTEGER PRIMARY KEY REFERENCES volumes(id) ON DELETE CASCADE,
  built_at INTEGER NOT NULL DEFAULT 0
);
)sql";

// Marks the folder row as listed (`listed`) or takes the mark away.
Status set_folder_listed(Database& db, std::int64_t folder_id, bool listed);

// Records that the volume's index was written whole from complete listings.
Status mark_volume_built(Database& db, std::int64_t volume_id);

// Whether the root's index was built whole. No when it has no database (none is created).
Result<bool> is_volume_built(std::string_view root);
// The same through a kept reader (index_reader.h), for searches that ask on every query.
Result<bool> is_volume_built_kept(std::string_view root);

}  // namespace kel::index_store
