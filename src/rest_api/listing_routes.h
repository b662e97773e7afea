#pragma once
// Listing one folder (GET /api/files) and searching below one (GET /api/search). Both ask the
// share's file index first and fall back to the disk, always through the shared folder's
// ConfinedRoot, so no path a client sends reaches outside the share. A path that is invalid or
// leads out of the share answers 404 {"status":"error","message":"Not found"}.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rest_api/rest_router.h"

namespace kel::rest {

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole Unix seconds
  std::string mime;
  bool is_dir = false;
};

struct SearchFilter {
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::string query;  // lower case; empty matches every name
  std::string ext;
  std::string mime;
  std::string type;  // "", "dir" or "file"; anything else matches nothing
};

// The JSON array of the entries, each with its seven keys in byte order.
std::string serialize_file_entries(const std::vector<FileEntry>& entries);

// True when the entry passes the extension, content type, kind and date tests of `filter` (the
// name test is the caller's).
bool passes_filter(const FileEntry& entry, std::string_view name, const SearchFilter& filter);

// The live search's bound on matches, that of the index path: max(200, 4 × (offset + limit)),
// saturating.
std::uint64_t search_cap(std::uint64_t offset, std::uint64_t limit);

RestReply listing_route(RestRequest& request);
RestReply search_route(RestRequest& request);

}  // namespace kel::rest
