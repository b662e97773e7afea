#include "thumbnail_cache/cache_trim.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/dir_list.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/manifest.h"

namespace kel::thumbs {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kStaleTemporarySeconds = 3600;

// What the last trim counted, and whether one runs now.
struct TrimState {
  std::mutex mu;
  fs::path dir;
  bool known = false;
  std::uint64_t total = 0;
  bool running = false;
  bool again = false;
};

TrimState& trim_state() {
  static auto* s = new TrimState();  // writes may still be reported while the process ends
  return *s;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::string prepare_cache_dir(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(dir, ec);
    if (ec) return ec.message();
    status = fs::symlink_status(dir, ec);
  }
  if (status.type() == fs::file_type::symlink)
    return "The thumbnail cache folder is a link; thumbnails are not written through it.";
  if (status.type() != fs::file_type::directory) return "The thumbnail cache folder is not a folder.";
  return {};
}

namespace {

// The trim itself; the manifest is reconciled when a file went or when `reconcile` asks for it.
std::uint64_t trim_pass(const ThumbnailCacheParams& params, const fs::path& dir,
                        const fs::path& keep, bool reconcile) {
  if (!platform::is_real_directory(dir)) return 0;
  std::vector<platform::DirEntry> listing;
  if (platform::list_folder(dir, listing, true)) return 0;
  struct Noted {
    fs::path path;
    std::uint64_t size;
    std::int64_t modified;
    std::uint32_t modified_nsec;
  };
  std::vector<Noted> files;
  std::uint64_t total = 0;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string kept_name = keep.parent_path() == dir ? keep.filename().string() : "";
  for (const auto& e : listing) {
    // Links, folders and anything else that is not a regular file of ours are never touched.
    if (e.kind != platform::EntryKind::file || !e.stat_ok) continue;
    CacheFileKind kind = classify_cache_file(e.name);
    if (kind == CacheFileKind::temporary && now - e.modified_sec > kStaleTemporarySeconds) {
      // A crash or a failed move left it; a live writer's temporary is never this old.
      std::error_code ec;
      fs::remove(dir / e.name, ec);
      continue;
    }
    // A raw Shell PNG is converted and deleted at once; one left by a worker that outlived its
    // requester counts like the others, so leftovers cannot pile up.
    if (kind != CacheFileKind::jpeg && kind != CacheFileKind::shell_png &&
        kind != CacheFileKind::shell_raw_png) {
      continue;
    }
    total = saturating_add(total, e.size);
    if (e.name == kept_name) continue;
    files.push_back({dir / e.name, e.size, e.modified_sec, e.modified_nsec});
  }
  const std::uint64_t limit = mib_limit(params.max_cache_mb);
  if (total > limit) {
    std::stable_sort(files.begin(), files.end(), [](const Noted& a, const Noted& b) {
      return a.modified != b.modified ? a.modified < b.modified : a.modified_nsec < b.modified_nsec;
    });
    for (const auto& f : files) {
      if (total <= limit) break;
      std::error_code ec;
      if (fs::remove(f.path, ec)) {
        total -= std::min(total, f.size);
        reconcile = true;
      }
    }
  }
  if (reconcile) thumbnail_manifest().reconcile(dir);
  return total;
}

}  // namespace

std::uint64_t trim_thumbnail_cache(const ThumbnailCacheParams& params, const fs::path& dir,
                                   const fs::path& keep) {
  return trim_pass(params, dir, keep, true);
}

namespace {

void trim_when_needed(const ThumbnailCacheParams& params, const fs::path& dir,
                      const fs::path& written, std::uint64_t bytes, bool force) {
  TrimState& s = trim_state();
  const std::uint64_t limit = mib_limit(params.max_cache_mb);
  {
    std::lock_guard lock(s.mu);
    if (!force && s.known && s.dir == dir) {
      s.total = saturating_add(s.total, bytes);
      if (s.total <= limit) return;
    }
    if (s.running) {
      s.again = true;  // the running trim may have listed the folder before this write
      return;
    }
    s.running = true;
    s.again = false;
  }
  for (;;) {
    // A trim for the size alone leaves the manifest be unless it deleted a file.
    const std::uint64_t total = trim_pass(params, dir, written, force);
    std::lock_guard lock(s.mu);
    if (s.again) {
      s.again = false;
      continue;
    }
    s.dir = dir;
    s.total = total;
    s.known = true;
    s.running = false;
    return;
  }
}

}  // namespace

void note_cache_write(const ThumbnailCacheParams& params, const fs::path& dir,
                      const fs::path& written, std::uint64_t bytes) {
  trim_when_needed(params, dir, written, bytes, false);
}

void trim_cache_now(const ThumbnailCacheParams& params, const fs::path& dir) {
  trim_when_needed(params, dir, {}, 0, true);
}

}  // namespace kel::thumbs
