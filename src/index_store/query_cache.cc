/*
 * Answers repeated queries from one map shared by the whole process and guarded by a single mutex.
 * A lookup compares the stamp saved with the entry to the file's present stamp, and a mismatch
 * removes the entry. A store saves the value with a fresh stamp and then trims the map to the
 * configured limit, least recently used first. Eviction clears one database's entries together
 * with its kept readers. The calls that take a root only work out the database path and pass it
 * on.
 */
#include "index_store/query_cache.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "index_store/index_paths.h"
#include "index_store/index_reader.h"
#include "index_store/index_settings.h"

namespace kel::index_store {
namespace {

struct Entry {
  // Shared and const, so a caller can go on reading a value after its entry has been evicted or
  // replaced.
  std::shared_ptr<const CachedQueryValue> value;
  uint64_t stamp = 0;
  // Position in the order of use: a larger tick means used later.
  uint64_t tick = 0;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::atomic<uint64_t> counter{0};
};

Cache& cache() {
  static Cache c;
  return c;
}

// The path comes first so that eviction can find a database's entries by prefix alone.
std::string full_key(const std::string& database_path, std::string_view query_key) {
  std::string key;
  key.reserve(database_path.size() + 1 + query_key.size());
  key += database_path;
  key.push_back('|');
  key += query_key;
  return key;
}

}  // namespace

uint64_t index_file_stamp_of(const std::string& database_path) {
  std::error_code ec;
  std::filesystem::path p(database_path);
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return 0;
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(mtime);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  if (secs < 0) return 0;
  uint64_t minutes = static_cast<uint64_t>(secs) / 60;
  // A file of 1000 bytes last written 120 seconds after the epoch gives minute 2, so (2 << 16) ^
  // 1000 = 132072. Sizes of 65536 bytes and up reach into the minute's bits, so the two parts
  // cannot be read back; the stamp is only good for comparing.
  return (minutes << 16) ^ static_cast<uint64_t>(size);
}

uint64_t index_file_stamp(std::string_view root) {
  return index_file_stamp_of(index_database_path(root).string());
}

std::shared_ptr<const CachedQueryValue> cached_query_lookup_at(const std::string& database_path,
                                                               std::string_view query_key) {
  std::string key = full_key(database_path, query_key);
  // Taken before the lock, so other threads do not wait for this file access.
  uint64_t stamp = index_file_stamp_of(database_path);
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return nullptr;
  if (it->second.stamp != stamp) {
    c.entries.erase(it);
    return nullptr;
  }
  it->second.tick = ++c.counter;
  return it->second.value;
}

void cached_query_store_at(const std::string& database_path, std::string_view query_key,
                           CachedQueryValue value) {
  uint64_t limit = index_settings().memory_cache_entries;
  // A limit of zero would make the loop below throw out the entry just stored.
  if (limit == 0) limit = 1;
  std::string key = full_key(database_path, query_key);
  auto shared = std::make_shared<const CachedQueryValue>(std::move(value));
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  uint64_t stamp = index_file_stamp_of(database_path);
  uint64_t tick = ++c.counter;
  c.entries[key] = Entry{std::move(shared), stamp, tick};
  // The new entry has the highest tick, so it is never the one chosen while the limit is at least
  // 1. Usually one pass is enough; more are needed when the limit setting has been lowered. Each
  // pass scans the whole map, which suits a small cache.
  while (c.entries.size() > limit) {
    auto oldest = c.entries.begin();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
      if (it->second.tick < oldest->second.tick) oldest = it;
    c.entries.erase(oldest);
  }
}

void evict_index_query_cache_at(const std::string& database_path) {
  // Whatever made the cached answers old (a write, a rebuild, the file moved aside or deleted)
  // may also have changed what a kept connection found at its open.
  drop_index_readers_at(database_path);
  // The separator belongs to the prefix: without it, evicting "a.db" would also remove the entries
  // of "a.db2".
  std::string prefix = database_path + "|";
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0)
      it = c.entries.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<const CachedQueryValue> cached_query_lookup(std::string_view root,
                                                            std::string_view query_key) {
  return cached_query_lookup_at(index_database_path(root).string(), query_key);
}

void cached_query_store(std::string_view root, std::string_view query_key, CachedQueryValue value) {
  cached_query_store_at(index_database_path(root).string(), query_key, std::move(value));
}

void evict_index_query_cache(std::string_view root) {
  evict_index_query_cache_at(index_database_path(root).string());
}

size_t index_query_cache_size() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return c.entries.size();
}

}  // namespace kel::index_store
