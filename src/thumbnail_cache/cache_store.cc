/*
 * Decides where thumbnails are kept, derives their file names and recognises those names again.
 * thumbnail_file_stem hashes the source path, size and time into 16 hex digits, and the
 * classifiers accept just that shape with known endings. The two sides have to change together: a
 * file whose name no longer fits would not count as the cache's own.
 */
#include "thumbnail_cache/cache_store.h"

#include <cstdio>

#include "platform/paths.h"

namespace kel::thumbs {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Upper-case digits are refused because thumbnail_file_stem writes lower-case ones only.
bool is_stem(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_decimal(std::string_view s) {
  // 20 digits is the length of the largest 64-bit number; the value itself is not checked.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

CacheFileKind classify_final(std::string_view name) {
  if (name == kManifestName) return CacheFileKind::manifest;
  if (name.size() < 16 || !is_stem(name.substr(0, 16))) return CacheFileKind::none;
  std::string_view rest = name.substr(16);
  if (rest == ".jpg") return CacheFileKind::jpeg;
  if (rest == "-shell.png") return CacheFileKind::shell_png;
  if (rest == ".shellraw.png") return CacheFileKind::shell_raw_png;
  return CacheFileKind::none;
}

}  // namespace

std::string cache_folder_name(std::string_view setting) {
  std::size_t b = 0, e = setting.size();
  while (b < e && is_blank(setting[b])) ++b;
  while (e > b && is_blank(setting[e - 1])) --e;
  std::string_view name = setting.substr(b, e - b);
  // The test runs on the trimmed name, so " .. " is refused too. A NUL is refused because the
  // system would end the path there.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return "thumbnail-cache";
  }
  return std::string(name);
}

std::filesystem::path thumbnail_cache_dir(const ThumbnailCacheParams& params) {
  return platform::local_data_dir() / cache_folder_name(params.folder);
}

std::filesystem::path thumbnail_cache_dir() { return thumbnail_cache_dir(app_params().thumbnail_cache); }

std::string thumbnail_key(const std::filesystem::path& source) { return source.string(); }

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    // The XOR comes before the multiplication, which wraps modulo 2^64. Existing file names depend
    // on this exact result, so any change would leave them unmatched.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Result<std::string> thumbnail_file_stem(const std::filesystem::path& source, std::uint64_t size,
                                        std::int64_t mtime_seconds) {
  if (mtime_seconds < 0) return make_error("second time provided was later than self");
  std::string text = thumbnail_key(source);
  // The separators keep the numbers apart: size 12 with second 3 and size 1 with second 23 would
  // otherwise give the same text.
  text += '|';
  text += std::to_string(size);
  text += '|';
  text += std::to_string(mtime_seconds);
  char hex[17];
  // Leading zeros are kept so that the stem has 16 digits for any hash; the buffer's 17th byte is
  // the terminator.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(text)));
  return std::string(hex);
}

CacheFileKind classify_cache_file(std::string_view name) {
  CacheFileKind kind = classify_final(name);
  if (kind != CacheFileKind::none) return kind;
  if (name == std::string(kManifestName) + ".tmp" ||
      name == "thumbnail-manifest.jsonl.compact.tmp") {
    return CacheFileKind::temporary;
  }
  // A manifest rewrite in progress: ".thumbnail-manifest.jsonl.PID.N.tmp".
  std::string hidden = "." + std::string(kManifestName) + ".";
  if (name.starts_with(hidden) && name.ends_with(".tmp")) {
    std::string_view nums = name.substr(hidden.size(), name.size() - hidden.size() - 4);
    auto dot = nums.find('.');
    if (dot != std::string_view::npos && is_decimal(nums.substr(0, dot)) &&
        is_decimal(nums.substr(dot + 1))) {
      return CacheFileKind::temporary;
    }
  }
  // stem.jpg.N.tmp and the Shell PNGs' stem-shell.png.N.tmp, stem.shellraw.png.N.tmp
  if (!name.ends_with(".tmp")) return CacheFileKind::none;
  std::string_view body = name.substr(0, name.size() - 4);
  auto dot = body.rfind('.');
  // The counter is the part after the last dot. In "0123456789abcdef.jpg.7.tmp" that is "7", and
  // the rest is classified as a JPEG, so the whole name is a temporary.
  if (dot == std::string_view::npos || !is_decimal(body.substr(dot + 1))) return CacheFileKind::none;
  CacheFileKind base = classify_final(body.substr(0, dot));
  // The manifest is left out here because its temporaries have forms of their own, tested above.
  return base == CacheFileKind::none || base == CacheFileKind::manifest ? CacheFileKind::none
                                                                        : CacheFileKind::temporary;
}

bool is_cache_jpeg_path(const std::filesystem::path& dir, std::string_view path) {
  std::filesystem::path p(path);
  // The folder is compared as text, without looking at the disk, so another spelling of the same
  // folder does not match.
  return p.parent_path() == dir && classify_cache_file(p.filename().string()) == CacheFileKind::jpeg;
}

std::uint64_t mib_limit(std::uint64_t mib) {
  // 2^44 MiB is 2^64 bytes, the first value whose product would overflow.
  if (mib >= (1ULL << 44)) return UINT64_MAX;
  return (mib == 0 ? 1 : mib) * 1048576ULL;
}

bool is_regular_file_here(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code keeps this from throwing: a missing or unreadable path has another type and
  // gives false.
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

}  // namespace kel::thumbs
