#pragma once
// The search structure: a trigram full-text table per row table (folder_search, file_search) over
// each row's name and relative-path search keys, keyed by the row's id. It only narrows a search
// to candidate rows; the search predicate still decides every hit, so an answer through it equals
// the scan's.
//
// A table's structure holds exactly the rows with id <= its `built_upto` in search_build. Triggers
// on the row tables keep those rows in step for every writer; rows above the mark are added by
// the builder in short batches, which moves the mark up, and set it to kSearchStructureComplete
// once no row lies above it. Searches use the structure only when both tables are complete.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_store/sqlite_db.h"
#include "shared/result.h"

namespace kel::index_store {

inline constexpr int64_t kSearchStructureComplete = INT64_MAX;

// Rows the background builder adds per transaction: short enough that an open or a backup
// waiting for the write lock hardly notices.
inline constexpr size_t kSearchStructureBatchRows = 2000;

// Creates whatever part of the structure is missing. A table created over rows that already exist
// starts unbuilt (mark 0); one created over an empty row table starts complete.
Status ensure_search_structure(Database& db);

// Whether both tables of the structure are complete.
Result<bool> search_structure_complete(Database& db);

// Adds up to `batch_rows` rows above the marks to the structure in one short transaction. Returns
// whether the structure is complete afterwards.
Result<bool> build_search_structure_step(Database& db, size_t batch_rows);

// Empties the structure and sets its marks to 0, so a writer that fills an empty row table at
// once does not pay for the structure row by row; fill_search_structure then adds every row in
// one pass. Both run inside the caller's transaction.
Status suspend_search_structure(Database& db);
Status fill_search_structure(Database& db);

// While the structure is suspended its triggers add nothing (every new row lies above the marks),
// yet SQLite still runs each one, with its own sub-program and statement journal, for every row
// written. A writer filling an empty row table drops them for its transaction and puts them back
// before it commits; a rollback brings them back too.
Status drop_search_triggers(Database& db);
Status restore_search_triggers(Database& db);

// Builds the structure of `root`'s index on a background thread, batch by batch, when it is not
// complete. At most one builder runs per database; the call returns at once.
void schedule_search_structure_build(std::string_view root);

// Asks every builder to stop after its current batch and waits for them; none starts afterwards.
// A build left unfinished goes on at the next search after a restart.
void stop_search_structure_builds();

// Waits until no builder runs (tests and benchmarks).
void wait_for_search_structure_builds();

// While paused no builder starts, so an unbuilt structure stays unbuilt and searches keep to the
// scan (tests and benchmarks compare the two that way).
void pause_search_structure_builds(bool paused);

// The MATCH expression that narrows to rows holding every term: each term's trigrams, quoted.
// Empty when no term has three characters (the structure cannot narrow then).
std::string search_structure_match(const std::vector<std::string>& terms);

}  // namespace kel::index_store
