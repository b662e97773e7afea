#pragma once
// Reading the terms of a search and ranking the two sides of a task for searching.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kel::index_store {

// The next search term at or after `pos` in `terms`: the raw term with every leading and trailing
// "*" and "?" removed, then passed through normalize_search_key. Terms that come out empty are
// passed over. Advances `pos` past every raw term it consumed; nullopt when the list is used up.
// Each raw term yields at most one term (no splitting at blanks).
std::optional<std::string> next_search_term(std::span<const std::string> terms, size_t& pos);

// How cheap searching below `root` is, in microseconds: the time this probe took, plus 1,000,000
// when the root has neither an index database built whole nor a ".backup_index.json", or 10,000,000 when the
// root itself cannot be read. Lower is cheaper. Never fails.
uint64_t root_probe_cost(std::string_view root);

}  // namespace kel::index_store
