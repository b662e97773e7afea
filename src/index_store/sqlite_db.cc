/*
 * Wraps SQLite connections, statements and transactions, and keeps a process-wide count of
 * connections so that an exit can wait for them. A connection enters the count when it opens and
 * leaves it when it closes or is parked; one mutex guards the number, and a drop wakes the
 * waiters. Statements, fresh or from the connection's cache, are bound, stepped and reset, and
 * failures return SQLite's message as a copy. Transactions send their begin and commit through
 * that cache and become savepoints when one is already open.
 */
#include "index_store/sqlite_db.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kel::index_store {
namespace {

// Never destroyed: connections may still close on detached threads while statics are torn down.
struct OpenDatabases {
  std::mutex mu;
  std::condition_variable closed;
  std::size_t count = 0;
};

OpenDatabases& open_databases() {
  static auto* state = new OpenDatabases;
  return *state;
}

}  // namespace

std::size_t open_database_count() {
  auto& state = open_databases();
  std::lock_guard lock(state.mu);
  return state.count;
}

bool wait_for_open_databases(std::chrono::milliseconds limit) {
  auto& state = open_databases();
  std::unique_lock lock(state.mu);
  // The condition is tested before the first wait, so a count of zero returns at once; a wake-up
  // with connections left waits out the rest of the limit.
  return state.closed.wait_for(lock, limit, [&] { return state.count == 0; });
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away afterwards. The length is passed, so no terminator is needed.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_in_place(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  return bind_null(index);
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before reset(), a further call on the connection that may change the message.
  std::string message = sqlite3_errmsg(db_);
  reset();
  return make_error(std::move(message));
}

Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r.ok()) return make_error(r.error());
    if (!*r) break;
  }
  reset();
  return ok_status();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings; clearing them drops pointers bound in place and makes
  // parameters not bound again NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::text(int col) const {
  // Text is fetched before its byte count because the fetch may convert the value. The view points
  // into SQLite's memory and ends with the next step or reset.
  const auto* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return std::string(text(col));
}

Database::Database(sqlite3* db) : db_(db) {
  auto& state = open_databases();
  std::lock_guard lock(state.mu);
  ++state.count;
}

Database::~Database() { close(); }

// The count stays as it is: the connection only changes hands, and the emptied source has no
// handle left to close.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      parked_(std::exchange(other.parked_, false)),
      cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    parked_ = std::exchange(other.parked_, false);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Database> Database::open(const std::filesystem::path& path) {
  // SQLite's memory statistics, which nothing here reads, take one process-wide lock on every
  // allocation: connections working in parallel (the two roots of an index save) queue on it.
  // Only possible before SQLite starts; later it is refused and changes nothing.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection without a lock of its own, so only one thread may use it at a
  // time.
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // Without one the text comes from the code, and closing null does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return make_error(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

void Database::close() {
  cache_.clear();  // statements must be finalised before the connection closes
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    // A parked connection has already left the count. One connection opened and parked gives 1,
    // then 0; subtracting again here would wrap the unsigned count.
    if (std::exchange(parked_, false)) return;
    auto& state = open_databases();
    std::lock_guard lock(state.mu);
    --state.count;
    state.closed.notify_all();
  }
}

void Database::set_parked(bool parked) {
  // Repeating the current state must change nothing, or parking twice would subtract twice.
  if (!db_ || parked == parked_) return;
  parked_ = parked;
  auto& state = open_databases();
  std::lock_guard lock(state.mu);
  if (parked) {
    --state.count;
    state.closed.notify_all();
  } else {
    ++state.count;
  }
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminator, which a view need not have.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return make_error(std::move(message));
  }
  return ok_status();
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return make_error(sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

Result<Statement*> Database::cached(const char* sql) {
  // The key is the pointer, not the characters: pass string literals or other text that stays put
  // unchanged. Equal texts at two addresses are merely compiled twice.
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // Callers with the same text share one statement, so asking again ends a row loop still
    // running on it.
    it->second->reset();
    return it->second.get();
  }
  auto prepared = prepare(sql);
  if (!prepared.ok()) return make_error(prepared.error());
  auto owned = std::make_unique<Statement>(std::move(prepared).value());
  Statement* raw = owned.get();
  cache_.emplace(sql, std::move(owned));
  return raw;
}

Status Database::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return make_error(error_message());
  return ok_status();
}

std::string Database::error_message() const {
  return db_ ? sqlite3_errmsg(db_) : "database is closed";
}

Transaction::~Transaction() {
  if (!open_) return;
  // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it, and the
  // outer transaction goes on.
  if (nested_)
    db_->exec("ROLLBACK TO kel_unit; RELEASE kel_unit").ok();
  else
    db_->exec("ROLLBACK").ok();
}

namespace {

// A save opens a unit of work per folder: its fixed statements are compiled once per connection
// rather than parsed at every folder.
Status run_cached(Database& db, const char* sql) {
  auto s = db.cached(sql);
  if (!s.ok()) return make_error(s.error());
  Status st = (*s)->run();
  if (!st.ok()) (*s)->reset();
  return st;
}

}  // namespace

Status Transaction::begin() {
  // Autocommit is off exactly while a transaction is open. Nested units can share one savepoint
  // name, as SQLite resolves it to the most recent.
  nested_ = sqlite3_get_autocommit(db_->handle()) == 0;
  auto st = run_cached(*db_, nested_ ? "SAVEPOINT kel_unit" : "BEGIN DEFERRED");
  if (st.ok()) open_ = true;
  return st;
}

Status Transaction::commit() {
  auto st = run_cached(*db_, nested_ ? "RELEASE kel_unit" : "COMMIT");
  // After a failed commit the unit still counts as open, so the caller may retry or leave the
  // rollback to the destructor.
  if (st.ok()) open_ = false;
  return st;
}

}  // namespace kel::index_store
