#pragma once
// Connections kept open between reads of a root's index. Opening a database costs its connection
// settings, the schema check, the volume row and, when no other connection holds it, the setting
// up and tearing down of the write-ahead log: more than a narrow search itself. A borrowed reader
// is used by one thread at a time and goes back to the keep when released.
//
// A kept connection is dropped when the database's query-cache entries are evicted (every writer,
// the quarantine and the delete do that), and is not reused when the file at the database's path
// is no longer the one it opened (replaced, moved aside or removed by anyone), or in a forked
// child. Kept connections never checkpoint when they close, so closing one whose file was replaced
// cannot touch the log of the file now at that path.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "index_store/sqlite_db.h"
#include "shared/result.h"

namespace kel::index_store {

struct KeptReader;

class IndexReader {
 public:
  IndexReader(IndexReader&&) noexcept;
  IndexReader& operator=(IndexReader&&) noexcept;
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;
  ~IndexReader();

  Database& db();
  int64_t volume_id() const;
  // Not handed out again: for a caller that found the connection unusable.
  void discard();

 private:
  friend Result<IndexReader> borrow_index_reader(std::string_view root);
  explicit IndexReader(std::unique_ptr<KeptReader> kept);
  std::unique_ptr<KeptReader> kept_;
};

// A connection to the root's database for reads, opened as open_index_database does (creating,
// migrating or moving an unusable file aside) when none is kept.
Result<IndexReader> borrow_index_reader(std::string_view root);

// Closes every kept connection of the database at `database_path`; those borrowed now are closed
// when released.
void drop_index_readers_at(const std::string& database_path);

// Closes every kept connection (the exit). Those whose file is still in place may checkpoint.
void close_index_readers();

// Connections kept idle now (tests).
size_t kept_index_reader_count();

}  // namespace kel::index_store
