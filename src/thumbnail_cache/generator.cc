/*
 * Answers a request with the cheapest form that works: a data URL, a JPEG already in the cache, a
 * newly made one, or the path of the source. get_or_create_thumbnail opens the source, derives the
 * JPEG's name from its path, size and modification time, and decodes only when that name is
 * absent. Some extensions go to shell_route at once, and others get there when the built-in decode
 * fails. New JPEGs pass through install_file, which also reports their size to the trim.
 * run_analyzer_thumbnail puts the manifest and the desktop's thumbnails in front of this for the
 * owner "seek".
 */
#include "thumbnail_cache/generator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "platform/dir_list.h"
#include "platform/file_io.h"
#include "platform/source_file.h"
#include "shared/utf8.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/codecs.h"
#include "thumbnail_cache/manifest.h"
#include "thumbnail_cache/shell_thumbnail.h"
#include "shared/base64.h"

namespace kel::thumbs {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_requests{0};
// Makes temporary names distinct between threads of this process; another process may count
// through the same numbers, hence the retries in install_file_unreported.
std::atomic<std::uint64_t> g_temp_seq{0};

template <class List>
bool in_list(const std::optional<std::string>& ext, const List& list) {
  return ext && std::find(std::begin(list), std::end(list), *ext) != std::end(list);
}

// The second list wins: "heic" and "heif" stand in both, so they are tried with the built-in
// decoders first, while "pdf" goes straight to the shell. A file without an extension is in
// neither list and is decoded first.
bool goes_to_shell_first(const std::optional<std::string>& ext) {
  static constexpr std::string_view kShell[] = {
      "heic", "heif", "pdf",  "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx", "pages", "numbers",
      "key",  "mp4",  "webm", "mov",  "m4v",  "avi",  "mkv",  "mpg",  "mpeg", "mp3",   "wav",
      "m4a",  "ogg",  "flac", "aac",  "aiff", "txt",  "log",  "md",   "json", "csv",   "toml",
      "yaml", "yml",  "rs",   "js",   "css",  "html", "xml",  "ini",  "conf", "ps1",   "bat",
      "cmd",  "rtf",  "epub", "zip",  "rar",  "7z",   "tar",  "gz",   "bz2"};
  static constexpr std::string_view kImage[] = {
      "jpg", "jpeg", "png", "gif", "bmp", "webp", "ico", "heic", "heif",
      "raw", "dng",  "cr2", "cr3", "nef", "arw",  "raf", "orf",  "rw2"};
  return in_list(ext, kShell) && !in_list(ext, kImage);
}

// Keeps a configured size within 64 to 1024, so 0 becomes 64 and 5000 becomes 1024.
std::uint32_t longest_side(const ThumbnailCacheParams& p) {
  return std::clamp<std::uint32_t>(p.max_thumbnail_dimension, 64, 1024);
}
int quality(const ThumbnailCacheParams& p) { return std::clamp<int>(p.jpeg_quality, 35, 95); }

// Writes `bytes` to a fresh temporary beside `target` and renames it over `target`, so a reader
// never sees a partial JPEG, even after a crash. Returns the error text or empty.
std::string install_file_unreported(const fs::path& target, std::string_view bytes) {
  fs::path tmp;
  std::error_code ec;
  // Each attempt draws a new number. Any result but "file exists", success included, ends the
  // loop; after 16 taken names that error is still in `ec` and is returned below.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = target.string() + "." + std::to_string(g_temp_seq.fetch_add(1)) + ".tmp";
    ec = platform::write_new_file(tmp, bytes);
    if (ec != std::errc::file_exists) break;  // another process holds that number
  }
  if (ec) return ec.message();
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    // The rename failed but a regular file already has the target's name, for example from another
    // request for the same source. That file serves as the result, so the temporary is dropped and
    // success is reported.
    if (is_regular_file_here(target)) {
      fs::remove(tmp, ignored);
      return {};
    }
    return ec.message();
  }
  return {};
}

// install_file_unreported, then the write counts towards the cache's size.
std::string install_file(const ThumbnailCacheParams& params, const fs::path& dir,
                         const fs::path& target, std::string_view bytes) {
  std::string error = install_file_unreported(target, bytes);
  // Only a file that is in place is counted. The trim may run right here on the calling thread,
  // and `target` is passed so that it is not deleted as soon as it is written.
  if (error.empty()) note_cache_write(params, dir, target, bytes.size());
  return error;
}

// The inline routes: the whole file as a data URL when it is within `limit`.
Result<ThumbnailOutcome> inline_source(const platform::SourceFile& file, const fs::path& source,
                                       std::uint64_t limit, bool with_path) {
  ThumbnailOutcome out;
  out.cache_source = "source";
  if (with_path) out.path = source;
  // Over the limit there is no data URL. A gif then still has its path, but an svg, called without
  // `with_path`, has neither, so callers must cope with both being empty.
  if (file.size() > limit) return out;
  std::string bytes;
  if (std::string err = file.read_up_to(limit, bytes); !err.empty()) return make_error(err);
  if (bytes.size() > limit) return out;  // it grew past the limit since it was looked at
  out.data_url = data_url_of(source, bytes);
  return out;
}

// Has the desktop make a PNG, then re-encodes it as the cached JPEG. No step here returns an
// error: whatever fails, the answer is the source itself.
Result<ThumbnailOutcome> shell_route(const fs::path& source, const fs::path& jpeg,
                                     const ThumbnailCacheParams& params, const fs::path& dir,
                                     ThumbnailDecoders decoders) {
  ThumbnailOutcome fallback{source, std::nullopt, "source"};
  // This must come before request_shell_thumbnail, or a thumbnailer could run for a caller that
  // ruled it out.
  if (decoders == ThumbnailDecoders::kBuiltIn) return fallback;
  const std::uint32_t size = longest_side(params);
  fs::path raw = jpeg;
  // Only the last extension is replaced: "abc.jpg" becomes "abc.shellraw.png", a name of its own
  // beside the final JPEG.
  raw.replace_extension("shellraw.png");
  ShellThumbnailOutcome shell = request_shell_thumbnail(source, raw, size, false);
  if (shell.kind != ShellThumbnailOutcome::Kind::png) return fallback;
  std::string bytes;
  platform::SourceFile png;
  std::string err;
  // The size is checked again after the read because read_up_to can hand back more than its limit,
  // which is how a file over 16 MiB shows itself.
  bool read = png.open(shell.png, err) == platform::SourceFile::OpenStatus::opened &&
              png.read_up_to(16ULL << 20, bytes).empty() && bytes.size() <= (16ULL << 20);
  std::error_code ec;
  // The raw PNG is only an intermediate, so it goes whether or not it could be read; the decode
  // below works from `bytes`.
  fs::remove(shell.png, ec);
  if (!read) return fallback;
  auto image = decode_image(bytes, size);
  if (!image.ok()) return fallback;
  auto encoded = encode_jpeg(image.value(), quality(params));
  if (!encoded.ok()) return fallback;
  if (!install_file(params, dir, jpeg, encoded.value()).empty()) return fallback;
  return ThumbnailOutcome{jpeg, std::nullopt, "generated"};
}

}  // namespace

// Runs the generator with all decoders allowed and reshapes its outcome for the analyzer.
// `cache_miss` stays false, since this route gives an answer or an error.
static Result<AnalyzerThumbnailResult> from_generator(const fs::path& source,
                                               const ThumbnailCacheParams& params,
                                               const fs::path& dir) {
  auto outcome = get_or_create_thumbnail(source, params, dir);
  if (!outcome.ok()) return make_error(outcome.error());
  AnalyzerThumbnailResult r;
  if (outcome->path) r.path = to_valid_utf8(outcome->path->string());
  r.data_url = outcome->data_url;
  r.cache_source = outcome->cache_source;
  return r;
}

std::optional<std::string> lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // extension() includes the dot, so "name." yields just "." and counts as having none. "A.JPG"
  // gives "jpg".
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::nullopt;
  ext.erase(0, 1);
  for (char& c : ext) {
    // Done by hand so that the locale plays no part and the bytes of non-ASCII characters stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return ext;
}

// The type follows the extension, not the content. An absent extension equals none of the strings
// below and leaves the generic type.
std::string data_url_of(const fs::path& path, std::string_view bytes) {
  auto ext = lower_extension(path);
  std::string type = "application/octet-stream";
  if (ext == "jpg" || ext == "jpeg") type = "image/jpeg";
  else if (ext == "png") type = "image/png";
  else if (ext == "gif") type = "image/gif";
  else if (ext == "bmp") type = "image/bmp";
  else if (ext == "webp") type = "image/webp";
  else if (ext == "svg") type = "image/svg+xml";
  else if (ext == "ico") type = "image/x-icon";
  else if (ext == "pdf") type = "application/pdf";
  return "data:" + type + ";base64," + base64_encode(bytes);
}

Result<ThumbnailOutcome> get_or_create_thumbnail(const fs::path& source,
                                                 ThumbnailDecoders decoders) {
  const ThumbnailCacheParams& params = app_params().thumbnail_cache;
  return get_or_create_thumbnail(source, params, thumbnail_cache_dir(params), decoders);
}

Result<ThumbnailOutcome> get_or_create_thumbnail(const fs::path& source,
                                                 const ThumbnailCacheParams& params,
                                                 const fs::path& dir, ThumbnailDecoders decoders) {
  platform::SourceFile file;
  std::string err;
  // Opening comes first because the size and time that name the JPEG are taken from this open
  // file, and the bytes are later read through it too.
  switch (file.open(source, err)) {
    case platform::SourceFile::OpenStatus::failed: return make_error(err);
    case platform::SourceFile::OpenStatus::not_regular: return make_error(std::string(kNotAFile));
    case platform::SourceFile::OpenStatus::opened: break;
  }
  const std::uint64_t n = g_requests.fetch_add(1) + 1;
  // The max() prevents a division by zero: a setting of 0 trims on every request. With 100, the
  // trim runs at requests 100, 200 and so on, counted over all threads and only for sources that
  // could be opened.
  if (n % std::max<std::uint64_t>(params.cleanup_every_requests, 1) == 0) {
    // Besides the size, the periodic trim drops stale temporaries and reconciles the manifest.
    trim_cache_now(params, dir);
  }
  const auto ext = lower_extension(source);
  // Both inline routes return before the cache folder is prepared, so they work even when that
  // folder is refused.
  if (ext == "gif") return inline_source(file, source, mib_limit(params.max_inline_animated_mb), true);
  if (ext == "svg") return inline_source(file, source, mib_limit(params.max_source_mb), false);

  if (std::string refused = prepare_cache_dir(dir); !refused.empty()) return make_error(refused);
  auto stem = thumbnail_file_stem(source, file.size(), file.mtime_seconds());
  if (!stem.ok()) return make_error(stem.error());
  const fs::path jpeg = dir / (stem.value() + ".jpg");
  if (is_regular_file_here(jpeg)) return ThumbnailOutcome{jpeg, std::nullopt, "disk-cache"};
  if (goes_to_shell_first(ext)) return shell_route(source, jpeg, params, dir, decoders);

  const std::uint64_t limit = mib_limit(params.max_source_mb);
  // Files that go to the shell first have already left, so this limit covers only what would be
  // read into memory here.
  if (file.size() > limit) return ThumbnailOutcome{source, std::nullopt, "source"};
  std::string bytes;
  if (std::string read_err = file.read_up_to(limit, bytes); !read_err.empty()) {
    return make_error(read_err);
  }
  // The file may have grown since its size was taken; a truncated image must not reach the
  // decoder.
  if (bytes.size() > limit) return ThumbnailOutcome{source, std::nullopt, "source"};
  auto image = decode_image(bytes, longest_side(params));
  // Gives the source's memory back before encoding; clear() would keep the capacity.
  bytes = std::string();
  // The extension may have promised more than the decoders can read, so the desktop gets a try.
  // With kBuiltIn this call just returns the source.
  if (!image.ok()) return shell_route(source, jpeg, params, dir, decoders);
  auto encoded = encode_jpeg(image.value(), quality(params));
  if (!encoded.ok()) return make_error(encoded.error());
  if (std::string write_err = install_file(params, dir, jpeg, encoded.value());
      !write_err.empty()) {
    return make_error(write_err);
  }
  // Recorded only once the JPEG is in place, so that the manifest does not name a file that was
  // never installed.
  thumbnail_manifest().record(dir, source, file.size(), file.mtime_seconds(), jpeg);
  return ThumbnailOutcome{jpeg, std::nullopt, "generated"};
}

Result<AnalyzerThumbnailResult> run_analyzer_thumbnail(const std::string& path,
                                                       const std::optional<std::string>& owner,
                                                       bool cache_only) {
  const ThumbnailCacheParams& params = app_params().thumbnail_cache;
  return run_analyzer_thumbnail(path, owner, cache_only, params, thumbnail_cache_dir(params));
}

Result<AnalyzerThumbnailResult> run_analyzer_thumbnail(const std::string& path,
                                                       const std::optional<std::string>& owner,
                                                       bool cache_only,
                                                       const ThumbnailCacheParams& params,
                                                       const fs::path& dir) {
  const fs::path source(path);
  const bool seek = owner && *owner == "seek";
  auto shown = [](const fs::path& p) { return to_valid_utf8(p.string()); };
  if (seek) {
    // Asked before the source is opened or its name derived, so a hit skips all the work below.
    if (auto cached = thumbnail_manifest().find_cached(dir, source)) {
      return AnalyzerThumbnailResult{shown(*cached), std::nullopt, false, "disk-cache"};
    }
  }
  if (seek && params.windows_shell_cache) {
    // A folder is offered to the desktop too; only regular files and folders have a stem here.
    std::error_code ec;
    (void)fs::symlink_status(source, ec);  // only whether the name can be looked up
    if (ec) return make_error(platform::os_error_message(ec.value()));
    // For anything that does not open as a regular file the size stays 0, and the time comes from
    // the path, or stays 0 as well.
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    platform::SourceFile file;
    std::string err;
    if (file.open(source, err) == platform::SourceFile::OpenStatus::opened) {
      size = file.size();
      mtime = file.mtime_seconds();
    } else if (auto m = platform::modified_seconds(source)) {
      mtime = *m;
    }
    auto stem = thumbnail_file_stem(source, size, mtime);
    if (!stem.ok()) return make_error(stem.error());
    if (std::string refused = prepare_cache_dir(dir); !refused.empty()) return make_error(refused);
    // Shares its stem with the generator's JPEG, but the suffix keeps "-shell.png" and ".jpg"
    // files apart.
    const fs::path png = dir / (stem.value() + "-shell.png");
    platform::SourceFile existing;
    std::string head;
    // A PNG left by an earlier request is reused only if it has at least 24 bytes and starts with
    // the PNG signature. The limit of 7 relies on read_up_to returning one byte beyond it, which
    // makes the 8 compared here.
    if (existing.open(png, err) == platform::SourceFile::OpenStatus::opened &&
        existing.size() >= 24 && existing.read_up_to(7, head).empty() && head.size() >= 8 &&
        head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
      return AnalyzerThumbnailResult{shown(png), std::nullopt, false, "disk-cache"};
    }
    // Whatever else holds the name, such as a cut-off file or a link, is removed to make room for
    // the worker's PNG. remove() deletes a link itself, not what it points to.
    if (fs::symlink_status(png, ec).type() != fs::file_type::not_found) fs::remove(png, ec);
    // A file the decoders take first is decoded (below) faster than any thumbnailer could start;
    // only the desktop's cached thumbnail is worth a look for it. A failed decode still reaches
    // the thumbnailers through get_or_create_thumbnail.
    const bool decoded_first = !goes_to_shell_first(lower_extension(source));
    if (!cache_only && decoded_first) return from_generator(source, params, dir);
    // The worker may write the PNG after this request stopped waiting: it reports the write itself.
    auto on_written = [params, dir](const fs::path& written, std::uint64_t bytes) {
      note_cache_write(params, dir, written, bytes);
    };
    ShellThumbnailOutcome shell =
        request_shell_thumbnail(source, png, longest_side(params), cache_only, on_written);
    if (shell.kind == ShellThumbnailOutcome::Kind::png) {
      return AnalyzerThumbnailResult{shown(shell.png), std::nullopt, false, "windows-shell-cache"};
    }
    // A cache-only request ends here, so in this branch it never starts a decode.
    if (cache_only) return AnalyzerThumbnailResult{std::nullopt, std::nullopt, true, "cache-miss"};
  }
  // Reached for other owners, with the shell cache switched off, or when the desktop gave no PNG.
  return from_generator(source, params, dir);
}

}  // namespace kel::thumbs
