#pragma once
// The thumbnail manifest: a JSON-lines file in the cache folder mapping each source (by key) to
// its cached JPEG and to the source's size and second when the JPEG was made, mirrored in one
// in-memory map behind one mutex. Lookups and recording only try the mutex and go on without the
// manifest when it is held, so a thumbnail request never waits behind a load or rewrite; loading,
// reconciling, compacting and clearing wait for it. Rewrites go through a temporary file renamed
// into place while the cache folder is locked (flock), so two processes never rename over each
// other. An entry counts only when it names one of the cache's own JPEGs.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/result.h"

namespace kel::thumbs {

struct ManifestEntry {
  std::string source_path;  // the key
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::string cache_path;
  bool operator==(const ManifestEntry&) const = default;
};

// One line (without its line feed): a JSON object with the four keys (others ignored) or an array
// of the four values. Nothing for anything else.
std::optional<ManifestEntry> parse_manifest_entry(std::string_view line);
// The compact JSON line, keys in their fixed order, with its line feed.
std::string manifest_line(const ManifestEntry& entry);

struct ManifestWarmResult {
  std::uint64_t entries = 0;
  std::uint64_t source_lines = 0;
  bool compacted = false;
  std::uint64_t elapsed_ms = 0;
};

// Entries recorded while the manifest was busy or not loaded, kept for when it loads.
inline constexpr std::size_t kMaxHeldEntries = 20000;

// A manifest file larger than this is dropped and written anew.
inline constexpr std::uint64_t kMaxManifestBytes = 64ULL << 20;

class ThumbnailManifest {
 public:
  // The cached JPEG of `source` when the manifest (tried, not waited for) holds an entry matching
  // its size and second, or else when the JPEG of its current stem exists (then recorded).
  std::optional<std::filesystem::path> find_cached(const std::filesystem::path& dir,
                                                   const std::filesystem::path& source);
  // Records `jpeg` as the thumbnail of `source`; appends one line for a new or changed entry.
  // While the manifest is busy or not loaded yet, the entry waits (up to kMaxHeldEntries of them)
  // and is recorded once it loads or at the next record. Nothing when the key is not UTF-8.
  void record(const std::filesystem::path& dir, const std::filesystem::path& source,
              std::uint64_t size, std::int64_t mtime_seconds, const std::filesystem::path& jpeg);
  // Loads when needed, drops entries whose JPEG is gone, rewrites the file when that changed it.
  void reconcile(const std::filesystem::path& dir);
  // Loads and, when it has grown past its entries, rewrites the file (the warm command's body).
  Result<ManifestWarmResult> compact(const std::filesystem::path& dir);
  // The cached path of `key` from memory alone (tried, not waited for), when it is a file.
  std::optional<std::string> cached_path(const std::filesystem::path& dir, const std::string& key);
  // Deletes the cache's own files in `dir`, then the folder when it is empty, and empties the
  // in-memory manifest (waiting for it). Never a recursive delete: other files and folders stay.
  // Returns how many files were removed, or the first failure's text (then the in-memory
  // manifest is as it was).
  Result<std::uint64_t> clear(const std::filesystem::path& dir);

  bool loaded();

 private:
  // Reads the file; `rewrite` is set when it was over the size limit or held foreign entries.
  std::uint64_t load_into(const std::filesystem::path& dir,
                          std::unordered_map<std::string, ManifestEntry>& out, bool& rewrite);
  // Records the entries that waited (their JPEGs still there). mu_ held.
  void record_held_locked(const std::filesystem::path& dir);
  // Inserts and appends the entries that are new or changed. mu_ held.
  void add_locked(const std::filesystem::path& dir, const std::vector<ManifestEntry>& entries);
  static std::string write_all(const std::filesystem::path& dir,
                               const std::unordered_map<std::string, ManifestEntry>& entries);

  std::mutex mu_;
  bool loaded_ = false;
  std::unordered_map<std::string, ManifestEntry> entries_;
  std::mutex held_mu_;  // taken alone or inside mu_, never the other way round
  std::vector<ManifestEntry> held_;
};

// The process-wide manifest.
ThumbnailManifest& thumbnail_manifest();

// The process-wide operations on the current cache folder.
std::optional<std::filesystem::path> find_cached_thumbnail(const std::filesystem::path& source);
void reconcile_thumbnail_manifest();
Result<ManifestWarmResult> compact_thumbnail_manifest();

// The thumbnail half of clearing the indexes and thumbnails: removes the cache's own files from
// the cache folder (never anything else, never recursively), removes the folder when it is then
// empty, and leaves the in-memory manifest loaded and empty. Returns the number of files removed,
// or the system's text of the first failure (the in-memory manifest then stays as it was).
Result<std::uint64_t> clear_thumbnail_cache();

}  // namespace kel::thumbs
