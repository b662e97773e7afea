/*
 * Keeps two trigram FTS5 tables in step with the folders and files row tables, and turns search
 * terms into a MATCH expression over them. Each table has a mark in search_build: triggers mirror
 * changes to rows with ids up to the mark, while build steps add rows above it and raise it in the
 * same transaction. A background thread per database repeats those steps until both marks say
 * complete. A bulk writer can instead suspend the structure, drop the triggers, write its rows,
 * fill in one pass and restore the triggers, within one transaction.
 */
#include "index_store/search_structure.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "index_store/index_connection.h"
#include "index_store/index_paths.h"

namespace kel::index_store {
namespace {

struct Part {
  const char* rows;       // the row table
  const char* structure;  // its full-text table
};
// Order matters to the builder: folders draw on a batch's row budget first, and files get what is
// left.
constexpr Part kParts[] = {{"folders", "folder_search"}, {"files", "file_search"}};

// Contentless with detail=none: only which rows hold which trigrams is stored, the smallest form
// that can narrow a search; the row tables keep the text.
std::string structure_sql(const Part& p) {
  const std::string t = p.structure;
  const std::string r = p.rows;
  // Splits the work between triggers and builder by id. With the mark at 500, a change to row 400
  // is mirrored at once, while row 501 is left for the builder. A complete mark is INT64_MAX, so
  // each new row passes. If the mark row is missing the comparison yields NULL and the trigger
  // does not fire.
  const std::string below = "<= (SELECT built_upto FROM search_build WHERE name='" + r + "')";
  const std::string add = "INSERT INTO " + t +
                          "(rowid, name_key, path_key) VALUES(new.id, new.name_normalized, "
                          "new.rel_path_normalized);";
  // A contentless table keeps no text, so FTS5 has to be handed the exact old keys to remove an
  // entry. Deleting a row that was never added, or with other keys, would damage the index, which
  // is why the mark is tested first.
  const std::string drop = "INSERT INTO " + t + "(" + t +
                           ", rowid, name_key, path_key) VALUES('delete', old.id, old.name_normalized, "
                           "old.rel_path_normalized);";
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + t +
         " USING fts5(name_key, path_key, content='', detail=none, tokenize='trigram');\n"
         "CREATE TRIGGER IF NOT EXISTS " + t + "_insert AFTER INSERT ON " + r +
         " WHEN new.id " + below + " BEGIN " + add + " END;\n"
         "CREATE TRIGGER IF NOT EXISTS " + t + "_delete AFTER DELETE ON " + r +
         " WHEN old.id " + below + " BEGIN " + drop + " END;\n"
         "CREATE TRIGGER IF NOT EXISTS " + t + "_update AFTER UPDATE OF name_normalized, "
         "rel_path_normalized ON " + r +
         " WHEN (old.name_normalized IS NOT new.name_normalized OR old.rel_path_normalized IS NOT "
         "new.rel_path_normalized) AND old.id " + below + " BEGIN " + drop + " " + add + " END;\n";
}

constexpr const char* kBuildTable =
    "CREATE TABLE IF NOT EXISTS search_build (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  built_upto INTEGER NOT NULL\n"
    ");\n";

// Returns the first column of the first row, or -1 when there is no row or the value is NULL, so
// callers can tell a missing mark from a mark of 0. An empty `bind` leaves ?1 unbound.
Result<int64_t> single_int(Database& db, const std::string& sql, std::string_view bind = {}) {
  auto s = db.prepare(sql);
  if (!s.ok()) return make_error(s.error());
  if (!bind.empty()) s->bind(1, bind);
  auto row = s->step();
  if (!row.ok()) return make_error(row.error());
  if (!*row || s->is_null(0)) return int64_t{-1};
  return s->int64(0);
}

Status set_mark(Database& db, const Part& p, int64_t value) {
  auto s = db.prepare(
      "INSERT INTO search_build(name, built_upto) VALUES(?1, ?2) "
      "ON CONFLICT(name) DO UPDATE SET built_upto=excluded.built_upto");
  if (!s.ok()) return make_error(s.error());
  s->bind(1, p.rows).bind(2, value);
  return s->run();
}

// The structure of one row table is whole when its table, its mark and its three triggers exist.
Result<bool> part_intact(Database& db, const Part& p) {
  const std::string t = p.structure;
  auto objects = single_int(db,
                            "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('" + t + "','" + t +
                                "_insert','" + t + "_delete','" + t + "_update')");
  if (!objects.ok()) return make_error(objects.error());
  auto mark = single_int(db, "SELECT built_upto FROM search_build WHERE name=?1", p.rows);
  if (!mark.ok()) return make_error(mark.error());
  // Four objects are the table plus its three triggers. A mark of 0 still counts as intact: the
  // part is merely unbuilt, and starting it over would gain nothing.
  return *objects == 4 && *mark >= 0;
}

// Takes the write lock at once: a builder that read first and wrote later could not take it
// without starting over once another writer has committed.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Database& db) : db_(db) {}
  ~ImmediateTransaction() {
    if (open_) db_.exec("ROLLBACK").ok();
  }
  Status begin() {
    auto st = db_.exec("BEGIN IMMEDIATE");
    open_ = st.ok();
    return st;
  }
  Status commit() {
    auto st = db_.exec("COMMIT");
    // A COMMIT that fails, for instance on a busy database, leaves `open_` set so that the
    // destructor rolls back.
    if (st.ok()) open_ = false;
    return st;
  }

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace

// Checks each part and restarts a broken one from mark 0, within one transaction. Intact parts
// keep their contents and marks, so repeated calls lose no build progress.
Status ensure_search_structure(Database& db) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;
  if (auto st = db.exec(kBuildTable); !st.ok()) return st;
  for (const Part& p : kParts) {
    auto intact = part_intact(db, p);
    if (!intact.ok()) return make_error(intact.error());
    if (*intact) continue;
    // Whatever the structure held may be out of step with the rows: start it over.
    if (auto st = set_mark(db, p, 0); !st.ok()) return st;
    if (auto st = db.exec(structure_sql(p)); !st.ok()) return st;
    const std::string t = p.structure;
    // The table may have survived with old entries while a trigger or the mark was lost. The
    // builder will add every row again from id 0, so leftovers would end up beside the new
    // entries.
    if (auto st = db.exec("INSERT INTO " + t + "(" + t + ") VALUES('delete-all')"); !st.ok())
      return st;
    auto any = single_int(db, std::string("SELECT EXISTS(SELECT 1 FROM ") + p.rows + ")");
    if (!any.ok()) return make_error(any.error());
    // With no rows there is nothing to build: the complete mark lets the triggers carry each later
    // insert.
    if (*any == 0)
      if (auto st = set_mark(db, p, kSearchStructureComplete); !st.ok()) return st;
  }
  return tx.commit();
}

Result<bool> search_structure_complete(Database& db) {
  auto n = single_int(db, "SELECT COUNT(*) FROM search_build WHERE built_upto=" +
                              std::to_string(kSearchStructureComplete));
  if (!n.ok()) return make_error(n.error());
  return *n == static_cast<int64_t>(std::size(kParts));
}

// Shares one budget across both tables. With a batch of 2000, 500 folders and 5000 files unbuilt,
// the folders take 500 and become complete, then 1500 files are added and their mark stops at the
// last id read. `batch_rows` must be above 0, or an unbuilt part never advances.
Result<bool> build_search_structure_step(Database& db, size_t batch_rows) {
  ImmediateTransaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return make_error(st.error());
  // A part found damaged since the open starts over here rather than stalling the build.
  if (auto st = ensure_search_structure(db); !st.ok()) return make_error(st.error());
  bool complete = true;
  size_t budget = batch_rows;
  for (const Part& p : kParts) {
    auto mark = single_int(db, "SELECT built_upto FROM search_build WHERE name=?1", p.rows);
    if (!mark.ok()) return make_error(mark.error());
    if (*mark == kSearchStructureComplete) continue;
    if (*mark < 0) return make_error("search structure mark missing");
    if (budget == 0) {
      complete = false;
      continue;
    }
    auto rows = db.prepare(std::string("SELECT id, name_normalized, rel_path_normalized FROM ") +
                           p.rows + " WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!rows.ok()) return make_error(rows.error());
    auto add = db.prepare(std::string("INSERT INTO ") + p.structure +
                          "(rowid, name_key, path_key) VALUES(?1, ?2, ?3)");
    if (!add.ok()) return make_error(add.error());
    rows->bind(1, *mark).bind(2, static_cast<int64_t>(budget));
    size_t taken = 0;
    int64_t last = *mark;
    while (true) {
      auto row = rows->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      last = rows->int64(0);
      add->bind(1, last).bind(2, rows->text(1)).bind(3, rows->text(2));
      if (auto st = add->run(); !st.ok()) return make_error(st.error());
      ++taken;
    }
    // Fewer rows than asked for: none is left above the mark, in this same transaction.
    const bool done = taken < budget;
    budget -= taken;
    // The mark moves in the same transaction as the rows it covers, so a rollback undoes both. If
    // exactly `budget` rows were read the part is not yet called done; a later step finds no more
    // rows and completes it.
    if (auto st = set_mark(db, p, done ? kSearchStructureComplete : last); !st.ok())
      return make_error(st.error());
    if (!done) complete = false;
  }
  if (auto st = tx.commit(); !st.ok()) return make_error(st.error());
  return complete;
}

Status suspend_search_structure(Database& db) {
  // Emptied with its marks, so the rows above the marks stay out of it as the marks say.
  for (const Part& p : kParts) {
    const std::string t = p.structure;
    if (auto st = db.exec("INSERT INTO " + t + "(" + t + ") VALUES('delete-all')"); !st.ok())
      return st;
    if (auto st = set_mark(db, p, 0); !st.ok()) return st;
  }
  return ok_status();
}

// If the triggers were committed as dropped, part_intact would count one object instead of four,
// and the next ensure_search_structure would empty the part and start over.
Status drop_search_triggers(Database& db) {
  std::string sql;
  for (const Part& p : kParts)
    for (const char* event : {"_insert", "_delete", "_update"})
      sql += std::string("DROP TRIGGER IF EXISTS ") + p.structure + event + ";\n";
  return db.exec(sql);
}

// Reruns the full creation SQL; IF NOT EXISTS leaves the tables and their contents alone. Rows
// written after fill_search_structure but before this call would be missed, since the marks
// already say complete.
Status restore_search_triggers(Database& db) {
  std::string sql;
  for (const Part& p : kParts) sql += structure_sql(p);
  return db.exec(sql);
}

Status fill_search_structure(Database& db) {
  for (const Part& p : kParts) {
    const std::string t = p.structure;
    std::string sql = "INSERT INTO " + t + "(" + t + ") VALUES('delete-all');\n" +
                      "INSERT INTO " + t + "(rowid, name_key, path_key) SELECT id, name_normalized, " +
                      "rel_path_normalized FROM " + p.rows + ";\n";
    if (auto st = db.exec(sql); !st.ok()) return st;
    if (auto st = set_mark(db, p, kSearchStructureComplete); !st.ok()) return st;
  }
  return ok_status();
}

namespace {

// The builders of this process. Threads are joined when the process ends; a builder stops after
// its current batch once asked to.
struct Builders {
  // Guards `running` and `workers`. The two flags are atomic because they are also read or set
  // without it.
  std::mutex mutex;
  std::condition_variable idle;
  // Database paths that have a builder now; this is what limits each database to one.
  std::set<std::string> running;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers;
  std::atomic<bool> stopping{false};
  std::atomic<bool> paused{false};

  // Joins without taking the mutex, because a finishing builder needs it to sign off.
  ~Builders() {
    stopping = true;
    for (auto& w : workers)
      if (w.thread.joinable()) w.thread.join();
  }
};

Builders& builders() {
  static Builders b;
  return b;
}

void run_builder(std::string root, std::string key, std::shared_ptr<std::atomic<bool>> finished) {
  Builders& b = builders();
  int failures = 0;
  while (!b.stopping) {
    // An index deleted meanwhile is not made again by its builder.
    std::error_code ec;
    if (!std::filesystem::exists(index_database_path(root), ec)) break;
    // One connection per batch: writers and the exit path never wait behind an idle builder.
    auto conn = open_index_database(root);
    if (!conn.ok()) break;
    auto step = build_search_structure_step(conn->db, kSearchStructureBatchRows);
    conn->db.close();
    if (!step.ok()) {
      // Errors other than busy or locked end the build at once. Busy ones are retried after 100
      // ms, and the 21st in a row gives up; a successful batch resets the count. The marks keep
      // the progress for the next builder.
      if (!is_busy_or_locked_error(step.error()) || ++failures > 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    failures = 0;
    if (*step) break;
    // Room for a waiting writer between two batches.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(b.mutex);
  b.running.erase(key);
  *finished = true;
  b.idle.notify_all();
}

}  // namespace

void schedule_search_structure_build(std::string_view root) {
  Builders& b = builders();
  std::string key = index_database_path(root).string();
  std::lock_guard lock(b.mutex);
  // The insert comes last on purpose: a key added while stopping or paused would have no thread to
  // remove it, and waiters would block forever.
  if (b.stopping || b.paused || !b.running.insert(key).second) return;
  // Joins finished threads before their entries go, since destroying a joinable std::thread
  // terminates the process. The join cannot deadlock: `finished` is set under the mutex held here,
  // so that thread has already released it.
  std::erase_if(b.workers, [](Builders::Worker& w) {
    if (!*w.finished) return false;
    w.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  b.workers.push_back({std::thread(run_builder, std::string(root), std::move(key), finished),
                       finished});
}

void stop_search_structure_builds() {
  Builders& b = builders();
  b.stopping = true;
  wait_for_search_structure_builds();
}

// The caller must not hold the mutex. Returning means each builder has signed off, though its
// thread may not be joined yet.
void wait_for_search_structure_builds() {
  Builders& b = builders();
  std::unique_lock lock(b.mutex);
  b.idle.wait(lock, [&] { return b.running.empty(); });
}

void pause_search_structure_builds(bool paused) { builders().paused = paused; }

// Emits one quoted phrase per trigram, because detail=none stores no positions for longer phrases.
// "abcd" gives "abc" AND "bcd"; "ab" gives nothing. A row may hold both trigrams apart from each
// other, so matches are only candidates.
std::string search_structure_match(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    // A wildcard stands for other text, so trigrams spanning it would exclude real hits. The term
    // is left out, which only widens the candidates.
    if (term.find_first_of("*?") != std::string::npos) continue;
    // Start offsets of the term's characters (the keys are valid UTF-8).
    std::vector<size_t> starts;
    // UTF-8 continuation bytes look like 10xxxxxx and are skipped. "über" starts at 0, 2, 3 and 4,
    // giving "übe" and "ber".
    for (size_t i = 0; i < term.size(); ++i)
      if ((static_cast<unsigned char>(term[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(term.size());
    for (size_t c = 0; c + 3 < starts.size(); ++c) {
      std::string gram = term.substr(starts[c], starts[c + 3] - starts[c]);
      if (!out.empty()) out += " AND ";
      out += '"';
      for (char ch : gram) {
        // Inside an FTS5 string a double quote is written twice.
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace kel::index_store
