#pragma once
// A small RAII layer over SQLite's C API: one connection, prepared statements with numbered
// parameters, and a per-connection cache of statements prepared from fixed SQL texts.
// Errors are SQLite's own message texts ("database is locked", "file is not a database", ...).

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/result.h"

namespace kel::index_store {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as ?1, ?2 ... in the SQL text.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);
  // Text that SQLite reads in place instead of copying: it must stay unchanged until the
  // statement is reset (run() and a failed step reset it), which also clears the binding.
  Statement& bind_in_place(int index, std::string_view text);

  // Advances: a row (true), done (false), or the database's error text. An error also resets.
  Result<bool> step();
  // Runs to completion, ignoring rows; resets and clears bindings for reuse.
  Status run();
  // Makes the statement ready for new bindings.
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string_view text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens read-write, creating the file when absent, with extended result codes.
  static Result<Database> open(const std::filesystem::path& path);

  bool is_open() const { return db_ != nullptr; }
  void close();
  // An idle connection kept for later reads is not counted as open: it holds no work that the
  // exit has to wait for (open_database_count).
  void set_parked(bool parked);

  // Runs a script of one or more statements.
  Status exec(std::string_view sql);
  // A fresh statement for dynamically built SQL.
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection from a fixed SQL text and reused; reset on return.
  Result<Statement*> cached(const char* sql);

  Status set_busy_timeout(int milliseconds);
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  bool parked_ = false;
  std::unordered_map<const char*, std::unique_ptr<Statement>> cache_;
};

// Index connections open anywhere in the process. The process must not end while a thread is
// still inside SQLite (an index save can outlive the task that started it): the exit path waits
// here. True when every connection closed within `limit`.
std::size_t open_database_count();
bool wait_for_open_databases(std::chrono::milliseconds limit);

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(&db) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // BEGIN DEFERRED; inside a transaction the caller already holds, a savepoint instead, so a unit
  // of work can join a larger batch and still be undone alone.
  Status begin();
  Status commit();

 private:
  Database* db_;
  bool open_ = false;
  bool nested_ = false;
};

}  // namespace kel::index_store
