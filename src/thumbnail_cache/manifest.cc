/*
 * Keeps a map from source files to cached JPEGs in memory, backed by a JSON-lines file that grows
 * by appends and is rewritten now and then. The map starts unloaded; reconcile, compact or clear
 * makes it loaded, and until then record parks its entries in a held list. Lookups check an entry
 * against the source's size and second, then fall back to the JPEG name derived from the same
 * facts, so a missing manifest costs speed and not thumbnails. When a line is read back, the last
 * one for a key wins, which is what lets a changed entry simply be appended.
 */
#include "thumbnail_cache/manifest.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/dir_list.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/source_file.h"
#include "shared/json_writer.h"
#include "shared/utf8.h"
#include "thumbnail_cache/cache_store.h"

namespace kel::thumbs {
namespace fs = std::filesystem;
namespace {

using Map = std::unordered_map<std::string, ManifestEntry>;

// The path in an entry comes from a file on disk that anything may have edited, so it is checked
// against the cache folder before it is returned or kept on load.
bool own_jpeg(const fs::path& dir, const ManifestEntry& e) {
  return is_cache_jpeg_path(dir, e.cache_path);
}

fs::path manifest_path(const fs::path& dir) { return dir / kManifestName; }

}  // namespace

// Types are checked before any get<>, because get<> throws on a mismatch. Sizes and seconds must
// be unsigned integers: -1 and 1.5 both make the line count as nothing.
std::optional<ManifestEntry> parse_manifest_entry(std::string_view line) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // a half-written line costs one entry, not the load.
  auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const nlohmann::json *src = nullptr, *size = nullptr, *mod = nullptr, *cache = nullptr;
  if (j.is_object()) {
    auto get = [&](const char* k) -> const nlohmann::json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    src = get("source_path");
    size = get("size");
    mod = get("modified");
    cache = get("cache_path");
  } else if (j.is_array() && j.size() == 4) {
    src = &j[0];
    size = &j[1];
    mod = &j[2];
    cache = &j[3];
  } else {
    return std::nullopt;
  }
  if (!src || !size || !mod || !cache || !src->is_string() || !cache->is_string() ||
      !size->is_number_unsigned() || !mod->is_number_unsigned()) {
    return std::nullopt;
  }
  return ManifestEntry{src->get<std::string>(), size->get<std::uint64_t>(),
                       mod->get<std::uint64_t>(), cache->get<std::string>()};
}

// The line feed is part of the result, so lines can be joined into one append or a whole file with
// nothing between them.
std::string manifest_line(const ManifestEntry& entry) {
  JsonWriter w(false);
  w.begin_object();
  w.key("source_path");
  w.string(entry.source_path);
  w.key("size");
  w.number(entry.size);
  w.key("modified");
  w.number(entry.modified);
  w.key("cache_path");
  w.string(entry.cache_path);
  w.end_object();
  std::string line = w.take();
  line += '\n';
  return line;
}

// Waits for mu_, unlike the lookups, so it can block behind a load or a rewrite.
bool ThumbnailManifest::loaded() {
  std::lock_guard lock(mu_);
  return loaded_;
}

// The source is opened first because both ways of finding the JPEG need its current size and
// second. A source that cannot be opened has no cached thumbnail, even if an entry for it exists.
std::optional<fs::path> ThumbnailManifest::find_cached(const fs::path& dir, const fs::path& source) {
  platform::SourceFile file;
  std::string error;
  if (file.open(source, error) != platform::SourceFile::OpenStatus::opened) return std::nullopt;
  const std::string key = thumbnail_key(source);
  // Entries hold unsigned seconds, so a source dated before 1970 skips the map and is found by its
  // stem. The block also ends the lock's life before record() below, which tries the same
  // non-recursive mutex itself.
  if (file.mtime_seconds() >= 0) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && loaded_) {
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.size == file.size() &&
          it->second.modified == static_cast<std::uint64_t>(file.mtime_seconds()) &&
          own_jpeg(dir, it->second) && is_regular_file_here(it->second.cache_path)) {
        return fs::path(it->second.cache_path);
      }
    }
  }
  auto stem = thumbnail_file_stem(source, file.size(), file.mtime_seconds());
  if (!stem.ok()) return std::nullopt;
  fs::path jpeg = dir / (stem.value() + ".jpg");
  if (!is_regular_file_here(jpeg)) return std::nullopt;
  // Reached when the map had no usable entry but the JPEG exists; recording it lets the next
  // lookup be answered from the map.
  record(dir, source, file.size(), file.mtime_seconds(), jpeg);
  return jpeg;
}

void ThumbnailManifest::record(const fs::path& dir, const fs::path& source, std::uint64_t size,
                               std::int64_t mtime_seconds, const fs::path& jpeg) {
  if (mtime_seconds < 0) return;
  ManifestEntry entry{thumbnail_key(source), size, static_cast<std::uint64_t>(mtime_seconds),
                      jpeg.string()};
  // A name that is not UTF-8 cannot be one JSON line; its JPEG is found by its stem instead.
  if (!is_valid_utf8(entry.source_path) || !is_valid_utf8(entry.cache_path)) return;
  // Failing to get the lock and finding the map unloaded end the same way, in held_. In the second
  // case mu_ is still owned while held_mu_ is taken, which is the permitted order.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !loaded_) {
    // A thumbnail made before the first load (or during a rewrite) is not lost to the manifest.
    std::lock_guard held(held_mu_);
    // Once the list is full, further entries are dropped; their JPEGs can still be found by stem.
    if (held_.size() < kMaxHeldEntries) held_.push_back(std::move(entry));
    return;
  }
  // Waiting entries go in first, so that an older one for the same source cannot overwrite the
  // entry being recorded now.
  record_held_locked(dir);
  add_locked(dir, {entry});
}

// The map is updated entry by entry while the lines are gathered, so a batch costs one folder lock
// and one append. Entries equal to what the map holds add no line, and a batch of such entries
// touches no file.
void ThumbnailManifest::add_locked(const fs::path& dir, const std::vector<ManifestEntry>& entries) {
  std::string lines;
  for (const auto& entry : entries) {
    auto it = entries_.find(entry.source_path);
    if (it != entries_.end() && it->second == entry) continue;
    entries_[entry.source_path] = entry;
    lines += manifest_line(entry);
  }
  if (lines.empty()) return;
  std::string error;
  // Shared: appends of several processes go side by side, but never into a file being replaced.
  auto folder_lock = platform::FileLock::lock_folder(dir, false, error);
  if (!folder_lock) return;
  (void)platform::append_to_file(manifest_path(dir), lines);
}

void ThumbnailManifest::record_held_locked(const fs::path& dir) {
  std::vector<ManifestEntry> held;
  {
    std::lock_guard lock(held_mu_);
    // Swapping empties the list in one step, so held_mu_ is free again before the file checks and
    // the append, and record() on other threads is not held up by them.
    held.swap(held_);
  }
  std::erase_if(held, [&](const ManifestEntry& e) {
    return !own_jpeg(dir, e) || !is_regular_file_here(e.cache_path);
  });
  add_locked(dir, held);
}

// Returns the number of lines read, blank and malformed ones included, which compact() weighs
// against the number of entries. A file that cannot be opened or read gives an empty map and no
// rewrite. Malformed lines are skipped without asking for a rewrite.
std::uint64_t ThumbnailManifest::load_into(const fs::path& dir, Map& out, bool& rewrite) {
  out.clear();
  rewrite = false;
  platform::SourceFile file;
  std::string error, text;
  if (file.open(manifest_path(dir), error) != platform::SourceFile::OpenStatus::opened) return 0;
  if (!file.read_up_to(kMaxManifestBytes, text).empty()) return 0;
  if (text.size() > kMaxManifestBytes) {
    rewrite = true;
    return 0;
  }
  std::uint64_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts and is parsed.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lines;
    if (auto e = parse_manifest_entry(line)) {
      if (own_jpeg(dir, *e)) {
        std::string key = e->source_path;
        // A later line for the same key replaces the earlier one: three lines for one source give
        // a count of 3 and one entry.
        out[key] = std::move(*e);
      } else {
        rewrite = true;  // a line naming anything but our own JPEG is never kept
      }
    }
    start = end + 1;
  }
  return lines;
}

// Returns an empty string on success, otherwise the failure's text. The exclusive folder lock
// keeps out the shared lock that add_locked() takes, so no append lands in a file that is about to
// be replaced.
std::string ThumbnailManifest::write_all(const fs::path& dir, const Map& entries) {
  std::string text;
  for (const auto& [key, e] : entries) text += manifest_line(e);
  // An empty map is written as one blank line, which load_into() counts as a line but parses to
  // nothing.
  if (entries.empty()) text = "\n";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  std::string error;
  auto folder_lock = platform::FileLock::lock_folder(dir, true, error);
  if (!folder_lock) return error;
  ec = platform::replace_file_contents(manifest_path(dir), text);
  return ec ? ec.message() : std::string();
}

void ThumbnailManifest::reconcile(const fs::path& dir) {
  std::lock_guard lock(mu_);
  bool rewrite = false;
  if (!loaded_) {
    load_into(dir, entries_, rewrite);
    loaded_ = true;
  }
  // Held entries are appended before any rewrite, so the map written below already contains them.
  // The count is taken after this, so that a difference can come only from the erase.
  record_held_locked(dir);
  std::size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& kv) { return !is_regular_file_here(kv.second.cache_path); });
  if (rewrite || entries_.size() != before) (void)write_all(dir, entries_);
}

Result<ManifestWarmResult> ThumbnailManifest::compact(const fs::path& dir) {
  // Taken before the mutex, so the reported time includes waiting for it.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  };
  std::lock_guard lock(mu_);
  ManifestWarmResult r;
  // With the map already loaded the file is not read or compacted, and source_lines simply repeats
  // the entry count.
  if (loaded_) {
    record_held_locked(dir);
    r.entries = r.source_lines = entries_.size();
    r.elapsed_ms = elapsed();
    return r;
  }
  // Loading into a local map means that a failed rewrite returns with entries_ and loaded_
  // untouched, and a later call can try again.
  Map fresh;
  bool rewrite = false;
  r.source_lines = load_into(dir, fresh, rewrite);
  const std::uint64_t e = fresh.size();
  std::uint64_t slack = std::max<std::uint64_t>(e / 10, 100);
  std::uint64_t allowed = e > UINT64_MAX - slack ? UINT64_MAX : e + slack;
  if (rewrite || r.source_lines > allowed) {
    std::string error = write_all(dir, fresh);
    if (!error.empty()) return make_error(error);
    r.compacted = true;
  }
  entries_ = std::move(fresh);
  loaded_ = true;
  record_held_locked(dir);
  r.entries = entries_.size();
  r.elapsed_ms = elapsed();
  return r;
}

// Knows nothing of the source's present size or second, so the JPEG returned may belong to an
// older state of the source.
std::optional<std::string> ThumbnailManifest::cached_path(const fs::path& dir,
                                                          const std::string& key) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !loaded_) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end() || !own_jpeg(dir, it->second) ||
      !is_regular_file_here(it->second.cache_path)) {
    return std::nullopt;
  }
  return it->second.cache_path;
}

Result<std::uint64_t> ThumbnailManifest::clear(const fs::path& dir) {
  // Held to the end, so records made meanwhile go to held_ and are discarded with it below.
  std::lock_guard lock(mu_);
  std::uint64_t removed = 0;
  if (platform::is_real_directory(dir)) {
    std::vector<platform::DirEntry> listing;
    if (auto error = platform::list_folder(dir, listing, false)) return make_error(*error);
    for (const auto& entry : listing) {
      if (entry.kind != platform::EntryKind::file) continue;
      if (classify_cache_file(entry.name) == CacheFileKind::none) continue;
      std::error_code ec;
      if (!fs::remove(dir / entry.name, ec) && ec) return make_error(ec.message());
      if (!ec) ++removed;
    }
    std::error_code ec;
    fs::remove(dir, ec);  // only when nothing else lives there
  }
  entries_.clear();
  // An emptied cache counts as loaded, so later records go straight to the map and file instead of
  // waiting in held_.
  loaded_ = true;
  {
    std::lock_guard held(held_mu_);
    held_.clear();
  }
  return removed;
}

ThumbnailManifest& thumbnail_manifest() {
  static ThumbnailManifest manifest;
  return manifest;
}

std::optional<fs::path> find_cached_thumbnail(const fs::path& source) {
  return thumbnail_manifest().find_cached(thumbnail_cache_dir(), source);
}

void reconcile_thumbnail_manifest() { thumbnail_manifest().reconcile(thumbnail_cache_dir()); }

Result<ManifestWarmResult> compact_thumbnail_manifest() {
  return thumbnail_manifest().compact(thumbnail_cache_dir());
}

Result<std::uint64_t> clear_thumbnail_cache() {
  return thumbnail_manifest().clear(thumbnail_cache_dir());
}

}  // namespace kel::thumbs
