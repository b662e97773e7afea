#pragma once
// A small process-wide cache of folder listings and search results, keyed by database file and
// query. Every writer of a root's database evicts that root's entries after writing; an entry whose
// database file changed on disk since it was stored (other processes) is dropped on lookup.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "index_store/records.h"

namespace kel::index_store {

using ListingResult = std::optional<std::vector<IndexedChild>>;
using SearchHits = std::vector<SearchIndexItem>;
using CachedQueryValue = std::variant<ListingResult, SearchHits>;

// (last-write minute << 16) XOR size of the root's database file; 0 when it cannot be read.
uint64_t index_file_stamp(std::string_view root);
uint64_t index_file_stamp_of(const std::string& database_path);

// The cached value for (root, query key), or none. The entry stays shared; callers copy out.
std::shared_ptr<const CachedQueryValue> cached_query_lookup(std::string_view root,
                                                            std::string_view query_key);
void cached_query_store(std::string_view root, std::string_view query_key, CachedQueryValue value);
// Removes every entry of the root's database.
void evict_index_query_cache(std::string_view root);

// The same operations for callers that already computed the database path of the root.
std::shared_ptr<const CachedQueryValue> cached_query_lookup_at(const std::string& database_path,
                                                               std::string_view query_key);
void cached_query_store_at(const std::string& database_path, std::string_view query_key,
                           CachedQueryValue value);
// Eviction also closes the database's kept reading connections (index_reader.h).
void evict_index_query_cache_at(const std::string& database_path);

// Entries held now (tests).
size_t index_query_cache_size();

}  // namespace kel::index_store
