/*
 * Answers a name search from the query cache or else through a borrowed reader. The query items
 * become search terms, and each term becomes a contains pattern tried against a row's name and its
 * relative path. The volume's path generation then picks the SQL: at zero the stored paths are
 * compared, otherwise paths are put together from parent links while walking down from the root
 * folder. With stored paths, folders and files are each judged for whether the search structure or
 * the plain scan is cheaper. Both statements take their parameters in the same order, so one
 * binding loop serves both and must change along with them.
 */
#include "index_store/index_search.h"

#include <algorithm>
#include <cmath>

#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/index_reader.h"
#include "index_store/search_key.h"
#include "index_store/search_structure.h"
#include "index_store/search_terms.h"

namespace kel::index_store {
namespace {

// Reading a candidate through the structure (its lookup by id, the match, the sort) costs about
// three times what the scan pays for a row it passes in path order.
constexpr double kScanRowCost = 0.3;
// Lower bound of the candidate threshold in structure_narrows, which matters for small tables or
// limits: with 10,000 rows and a limit of 100 the formula gives sqrt(0.3 * 100 * 10000), about
// 547, and this bound raises it to 1000.
constexpr int64_t kFewCandidates = 1000;

// Every term takes two placeholders, first for the name and then for the path, and the caller
// binds the same pattern to both. The columns may be whole SQL expressions, as recursive_statement
// passes one. Zero terms give an empty string, which would leave a dangling AND in the statements,
// so search_rows builds none without terms.
std::string term_condition(size_t terms, std::string_view name_col, std::string_view path_col) {
  std::string out;
  for (size_t i = 0; i < terms; ++i) {
    if (i) out += " AND ";
    out += "(";
    out += name_col;
    out += " LIKE ? ESCAPE '\\' OR ";
    out += path_col;
    out += " LIKE ? ESCAPE '\\')";
  }
  return out;
}

// `narrow_folders` / `narrow_files`: the arm reads only the rows the search structure offers
// (the structure first, so SQLite never walks the whole table to test membership), each still
// judged by the same conditions as the scan.
std::string fast_statement(size_t terms, bool narrow_folders, bool narrow_files) {
  // The parameters of each arm run: the match text if that arm is narrowed, the volume id, the
  // scope pattern, then two per term. The folder arm comes first, and the limit is the last
  // parameter of all. The root folder's row has an empty rel_path and is kept out of the hits.
  std::string cond = term_condition(terms, "name_normalized", "rel_path_normalized");
  const std::string folders =
      narrow_folders ? "folder_search CROSS JOIN folders ON folders.id=folder_search.rowid\n"
                       "WHERE folder_search MATCH ? AND "
                     : "folders\nWHERE ";
  const std::string files = narrow_files
                                ? "file_search CROSS JOIN files ON files.id=file_search.rowid\n"
                                  "WHERE file_search MATCH ? AND "
                                : "files\nWHERE ";
  return "SELECT name, rel_path, 'DIR', aggregate_size, modified_minute FROM " + folders +
         "volume_id=? AND rel_path<>'' AND rel_path_normalized LIKE ? ESCAPE '\\' AND " + cond +
         "\nUNION ALL\n"
         "SELECT name, rel_path, 'FILE', size, modified_minute FROM " + files +
         "volume_id=? AND rel_path_normalized LIKE ? ESCAPE '\\' AND " + cond +
         "\nORDER BY rel_path LIMIT ?";
}

// Whether reading the structure's candidates of `table` is cheaper than the scan. The scan walks
// the rows in path order and stops at `limit` hits: with C candidates among N rows it passes
// about limit * N / C rows, against C candidates the other way, so the structure wins while
// C * C < kScanRowCost * limit * N. A rare term always goes through the structure.
Result<bool> structure_narrows(Database& db, const char* table, const char* rows_table,
                               const std::string& match, uint64_t limit) {
  // The highest id stands in for the row count, since it is read without walking the table. Gaps
  // left by deleted rows make it too high, which only shifts the choice of plan, not the hits. An
  // empty table counts as 0 rows.
  auto n = db.prepare(std::string("SELECT max(id) FROM ") + rows_table);
  if (!n.ok()) return make_error(n.error());
  auto row = n->step();
  if (!row.ok()) return make_error(row.error());
  const double rows = *row ? static_cast<double>(std::max<int64_t>(n->int64(0), 0)) : 0;
  const double pages = static_cast<double>(std::min<uint64_t>(limit, 1'000'000));
  // With 1,000,000 rows and a limit of 100 this is sqrt(0.3 * 100 * 1000000), about 5477: fewer
  // candidates than that go through the structure, more go to the scan.
  const int64_t enough = std::max<int64_t>(
      kFewCandidates, static_cast<int64_t>(std::sqrt(kScanRowCost * pages * rows)));
  // The inner LIMIT stops the counting at the threshold, so a very common term does not cost a
  // full count just to be turned down. Reaching the threshold exactly means the scan.
  auto s = db.prepare(std::string("SELECT COUNT(*) FROM (SELECT rowid FROM ") + table +
                      " WHERE " + table + " MATCH ?1 LIMIT ?2)");
  if (!s.ok()) return make_error(s.error());
  s->bind(1, match).bind(2, enough);
  row = s->step();
  if (!row.ok()) return make_error(row.error());
  return *row && s->int64(0) < enough;
}

// Used when the path generation is not zero; it reads no stored rel_path except to find the root
// folder's row. Each level appends the child's name to its parent's path: the root has '', its
// child docs gets 'docs', and a folder a below that gets 'docs/a'. The placeholders follow
// fast_statement without the match texts. The sort is by position 2, the path column of both arms.
std::string recursive_statement(size_t terms) {
  const std::string file_path_expr =
      "CASE WHEN folder.resolved_normalized='' THEN file.name_normalized ELSE "
      "folder.resolved_normalized || '/' || file.name_normalized END";
  std::string folder_cond = term_condition(terms, "name_normalized", "resolved_normalized");
  std::string file_cond = term_condition(terms, "file.name_normalized", file_path_expr);
  return "WITH RECURSIVE folder_paths(id, name, name_normalized, resolved_path, "
         "resolved_normalized, aggregate_size, modified_minute) AS (\n"
         "SELECT id, name, name_normalized, '', '', aggregate_size, modified_minute\n"
         "FROM folders WHERE volume_id=? AND rel_path=''\n"
         "UNION ALL\n"
         "SELECT child.id, child.name, child.name_normalized,\n"
         "CASE WHEN parent.resolved_path='' THEN child.name ELSE parent.resolved_path || '/' || "
         "child.name END,\n"
         "CASE WHEN parent.resolved_normalized='' THEN child.name_normalized ELSE "
         "parent.resolved_normalized || '/' || child.name_normalized END,\n"
         "child.aggregate_size, child.modified_minute\n"
         "FROM folders child JOIN folder_paths parent ON child.parent_id=parent.id\n"
         ")\n"
         "SELECT name, resolved_path, 'DIR', aggregate_size, modified_minute FROM folder_paths\n"
         "WHERE resolved_path<>'' AND resolved_normalized LIKE ? ESCAPE '\\'\n"
         "AND " +
         folder_cond +
         "\nUNION ALL\n"
         "SELECT file.name,\n"
         "CASE WHEN folder.resolved_path='' THEN file.name ELSE folder.resolved_path || '/' || "
         "file.name END AS resolved_path,\n"
         "'FILE', file.size, file.modified_minute\n"
         "FROM files file JOIN folder_paths folder ON file.folder_id=folder.id\n"
         "WHERE file.volume_id=? AND\n" +
         file_path_expr +
         " LIKE ? ESCAPE '\\'\n"
         "AND " +
         file_cond + "\nORDER BY 2 LIMIT ?";
}

// The rows of one search through an open connection, in path order.
Result<SearchHits> search_rows(IndexReader& reader, std::string_view root,
                               const std::vector<std::string>& query_items,
                               const std::string& scope_key, uint64_t limit) {
  // The terms are taken out before any statement is prepared, so a query without usable terms
  // returns no hits and runs no SQL here.
  Database& db = reader.db();
  const int64_t volume_id = reader.volume_id();
  std::vector<std::string> terms;
  size_t pos = 0;
  while (auto term = next_search_term(query_items, pos)) terms.push_back(std::move(*term));

  SearchHits hits;
  if (!terms.empty()) {
    // The scope is matched as a wildcard pattern of its own, not escaped.
    const std::string scope_pattern =
        scope_key.empty() ? std::string("%") : normalize_search_key(scope_key) + "/%";
    // Terms are escaped before the wildcards are put around them, so a typed % or _ stays literal
    // while the outer % lets the term stand anywhere in the name or path.
    std::vector<std::string> patterns;
    for (const auto& t : terms) patterns.push_back("%" + escape_like_pattern(t) + "%");

    int64_t generation = 0;
    {
      auto g = db.prepare("SELECT path_generation FROM volumes WHERE id=?1");
      if (!g.ok()) return make_error(g.error());
      g->bind(1, volume_id);
      auto row = g->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) return make_error("volume row missing");
      generation = g->int64(0);
    }
    // Both flags stay false, meaning a plain scan, when the generation is not zero, when the terms
    // yield no match text or when the structure is incomplete.
    bool narrow_folders = false, narrow_files = false;
    std::string match;
    if (generation == 0) match = search_structure_match(terms);
    if (!match.empty()) {
      auto complete = search_structure_complete(db);
      if (!complete.ok()) return make_error(complete.error());
      if (*complete) {
        // The two tables are judged apart, so a term common among files but rare among folders can
        // narrow the folder arm alone.
        auto f = structure_narrows(db, "folder_search", "folders", match, limit);
        if (!f.ok()) return make_error(f.error());
        auto g = structure_narrows(db, "file_search", "files", match, limit);
        if (!g.ok()) return make_error(g.error());
        narrow_folders = *f;
        narrow_files = *g;
      } else {
        // This search does not wait for the build; it goes on with the scan.
        schedule_search_structure_build(root);
      }
    }
    auto stmt = db.prepare(generation == 0
                                     ? fast_statement(terms.size(), narrow_folders, narrow_files)
                                     : recursive_statement(terms.size()));
    if (!stmt.ok()) return make_error(stmt.error());
    // Side 0 is the folder arm and side 1 the file arm. For one term with only the folders
    // narrowed, the match is 1, the volume 2, the scope 3 and the pattern 4 and 5; the files then
    // take 6 for the volume, 7 for the scope, 8 and 9 for the pattern, and the limit is 10.
    int n = 1;
    for (int side = 0; side < 2; ++side) {
      if (side == 0 ? narrow_folders : narrow_files) stmt->bind(n++, match);
      stmt->bind(n, volume_id);
      stmt->bind(n + 1, scope_pattern);
      n += 2;
      for (const auto& p : patterns) {
        stmt->bind(n, p);
        stmt->bind(n + 1, p);
        n += 2;
      }
    }
    stmt->bind(n, cap_to_stored(limit));
    while (true) {
      auto row = stmt->step();
      if (!row.ok()) return make_error(row.error());
      if (!*row) break;
      bool is_folder = stmt->text(2) == "DIR";
      // A negative stored size is raised to 0 first, because the cast to unsigned would turn it
      // into a huge number.
      hits.push_back(make_search_item(stmt->text(0), stmt->text(1), is_folder,
                                      static_cast<uint64_t>(std::max<int64_t>(stmt->int64(3), 0)),
                                      stmt->int64(4)));
    }
  }
  return hits;
}

}  // namespace

// The cache key holds the normalized scope, the query items as typed and the limit: scope docs
// with items a and b and limit 50 gives "search:docs:", then a and b with the byte 0x1f between
// them, then ":50". The same words in another order are therefore a separate entry. A cached value
// of another type counts as a miss.
Result<SearchHits> search_index(std::string_view root, const std::vector<std::string>& query_items,
                                std::string_view scope, uint64_t limit) {
  const std::string scope_key = normalize_index_rel_path(scope);
  std::string cache_key = "search:" + scope_key + ":";
  for (size_t i = 0; i < query_items.size(); ++i) {
    if (i) cache_key.push_back('\x1f');
    cache_key += query_items[i];
  }
  cache_key += ":" + std::to_string(limit);
  const std::string database_path = index_database_path(root).string();
  if (auto hit = cached_query_lookup_at(database_path, cache_key))
    if (auto* hits = std::get_if<SearchHits>(hit.get())) return *hits;

  auto reader = borrow_index_reader(root);
  if (!reader.ok()) return make_error(reader.error());
  auto found = search_rows(*reader, root, query_items, scope_key, limit);
  // A connection that failed is not offered again: its file may be damaged or replaced.
  if (!found.ok()) {
    reader->discard();
    return found;
  }
  // Reached by successful searches only, those without hits included, so an error is not cached
  // and the next call tries again.
  cached_query_store_at(database_path, cache_key, *found);
  return found;
}

}  // namespace kel::index_store
