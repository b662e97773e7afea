#include "index_store/search_terms.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "index_store/index_paths.h"
#include "index_store/listed_marks.h"
#include "index_store/search_key.h"

namespace kel::index_store {
namespace {

constexpr uint64_t kNoIndexPenalty = 1'000'000;
constexpr uint64_t kUnreadablePenalty = 10'000'000;

// "Exists" means its metadata can be read, links followed like any other open would.
bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> next_search_term(std::span<const std::string> terms, size_t& pos) {
  while (pos < terms.size()) {
    std::string_view raw = terms[pos++];
    const auto first = raw.find_first_not_of("*?");
    if (first == std::string_view::npos) continue;
    raw = raw.substr(first, raw.find_last_not_of("*?") - first + 1);
    std::string term = normalize_search_key(raw);
    if (!term.empty()) return term;
  }
  return std::nullopt;
}

uint64_t root_probe_cost(std::string_view root) {
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path root_path{std::string(root)};
  // A database that is not built whole answers for some folders only; searching it would hide
  // the rest, so the side counts as having no index.
  auto built = is_volume_built(root);
  const bool has_index =
      (built.ok() && *built) || metadata_readable(root_path / ".backup_index.json");
  const bool readable = metadata_readable(root_path);
  const uint64_t penalty = !readable ? kUnreadablePenalty : (has_index ? 0 : kNoIndexPenalty);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return penalty + static_cast<uint64_t>(elapsed.count());
}

}  // namespace kel::index_store
