#pragma once
// Name searches over one root's index: every folder and file strictly below a scope folder whose
// name or relative path contains all query terms (LIKE over the stored search keys), ordered by
// relative path, at most `limit` hits. Results pass through the query cache. When the index's
// search structure is complete and a term of three or more characters holds no wildcard, only
// the rows the structure offers are judged (search_structure.h); the hits are the same.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_store/query_cache.h"
#include "shared/result.h"

namespace kel::index_store {

// Each query item yields at most one term (wildcards "*" and "?" trimmed from its ends, then the
// search key); an empty query gives no hits. "%" and "_" in a term match only themselves.
Result<SearchHits> search_index(std::string_view root, const std::vector<std::string>& query_items,
                                std::string_view scope, uint64_t limit);

}  // namespace kel::index_store
