/*
 * Answers requests for a file's bytes and for a thumbnail packed as a data URI in JSON. Both
 * resolve the client's path against the shared root first, and both answer a bad path, a missing
 * file and a failed read with the same 404. A download goes from the opened descriptor to the
 * connection; a thumbnail comes from the cache as a ready URI or as a path, whose file is read
 * into memory under a size limit and encoded.
 */
#include "rest_api/download_route.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "platform/confined_file.h"
#include "rest_api/mime_types.h"
#include "server_core/byte_range.h"
#include "server_core/shared_path.h"
#include "shared/app_params.h"
#include "shared/base64.h"
#include "thumbnail_cache/generator.h"

namespace kel::rest {
namespace {

namespace fs = std::filesystem;

std::string shown_path(const platform::ConfinedRoot& root, const std::string& rel) {
  return rel.empty() ? root.path().generic_string() : (root.path() / rel).generic_string();
}

// The whole of a regular file beneath the root, when it is at most `limit` bytes.
bool read_small_file(const platform::ConfinedRoot& root, const std::string& rel,
                     std::uint64_t limit, std::string& out) {
  platform::UniqueFd fd;
  platform::ConfinedStat st;
  // The open returns an error code, so true means failure. The size is tested before the buffer is
  // allocated.
  if (platform::open_regular_file(root, rel, fd, st) || st.size > limit) return false;
  out.resize(static_cast<std::size_t>(st.size));
  std::uint64_t done = 0;
  while (done < st.size) {
    long n = platform::read_file_at(fd.get(), out.data() + done, out.size() - done, done);
    if (n < 0) return false;
    // The file has shrunk since its size was taken; what was read still counts as success, and the
    // resize below cuts off the unused tail.
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(static_cast<std::size_t>(done));
  return true;
}

}  // namespace

void serve_download(TransferContext& ctx) {
  std::string path = ctx.request().query_param("path").value_or("");
  server::SharedPath target = server::resolve_request_path(path, ctx.root);
  platform::UniqueFd fd;
  platform::ConfinedStat st;
  // One call yields both descriptor and stat, so size, tag and content are not looked up by path a
  // second time.
  if (!target.readable() || platform::open_regular_file(ctx.root, target.rel, fd, st)) {
    write_not_found(ctx);
    return;
  }
  const std::string full = shown_path(ctx.root, target.rel);
  // The tag hashes the full path, so the same file served from another root path gets another tag.
  const std::string tag = server::entity_tag(full, st.size, st.modified_sec, st.modified_nsec);
  http::HeaderList headers = {
      {"Content-Type", std::string(mime_for_download(full))},
      {"ETag", tag},
      {"Accept-Ranges", "bytes"},
      {"Cache-Control", ctx.locked ? "private" : "public, max-age=3600"},
  };
  ctx.sent_status = server::write_ranged_file(ctx.transport, ctx.request(), std::move(headers),
                                              fd.get(), st.size, tag, {});
}

void serve_thumbnail(TransferContext& ctx) {
  std::string path = ctx.request().query_param("path").value_or("");
  server::SharedPath target = server::resolve_request_path(path, ctx.root);
  // An empty path and the root are turned away here, as neither names a file to draw.
  if (path.empty() || target.tag != server::PathTag::kInside) {
    write_not_found(ctx);
    return;
  }
  // The cache works on paths: it is handed the file's real place, checked to lie in the share.
  std::error_code ec;
  fs::path real = fs::canonical(ctx.root.path() / target.rel, ec);
  // Success here clears an error from the call above, but the failed call left an empty path,
  // whose relative form against an absolute root is empty too and is caught below.
  fs::path real_root = fs::canonical(ctx.root.path(), ec);
  auto rel_real = ec ? fs::path() : real.lexically_relative(real_root);
  // With the root /srv/share, /srv/share/a.jpg becomes "a.jpg" and /srv/other/x becomes
  // "../other/x", which is refused. Comparing the first component whole lets a file named "..a"
  // pass.
  if (ec || rel_real.empty() || *rel_real.begin() == "..") {
    write_not_found(ctx);
    return;
  }
  const ThumbnailCacheParams& params = app_params().thumbnail_cache;
  auto thumb = thumbs::get_or_create_thumbnail(real, thumbs::ThumbnailDecoders::kBuiltIn);
  std::string data_uri;
  if (!thumb.ok()) {
    write_not_found(ctx);
    return;
  }
  if (thumb->data_url) {
    data_uri = *thumb->data_url;
  } else if (thumb->path) {
    std::string bytes;
    bool source = thumb->cache_source == "source";
    // A source stands in for its thumbnail; it is sent only within the cache's source limit.
    const std::uint64_t limit = params.max_source_mb > (UINT64_MAX >> 20)
                                    ? UINT64_MAX
                                    : params.max_source_mb << 20;
    bool read = false;
    if (source) {
      // Read through the confined root by its relative path, not through the resolved path handed
      // to the cache.
      read = read_small_file(ctx.root, target.rel, limit, bytes);
    } else {
      std::string error;
      // read_small_file needs a root and a name beneath it, so the cached file's own folder serves
      // as the root.
      auto cache_root = platform::ConfinedRoot::open(thumb->path->parent_path(), error);
      read = cache_root &&
             read_small_file(*cache_root, thumb->path->filename().string(), limit, bytes);
    }
    if (!read) {
      write_not_found(ctx);
      return;
    }
    data_uri = fmt::format("data:{};base64,{}",
                           source ? mime_for_download(real.string()) : "image/jpeg", base64_encode(bytes));
  } else {
    write_not_found(ctx);
    return;
  }
  nlohmann::json body = {{"data_uri", data_uri}};
  ctx.sent_status = 200;
  http::write_response(ctx.transport, 200, "",
                       {{"Content-Type", "application/json"},
                        {"Cache-Control", "private, max-age=3600"}},
                       body.dump());
}

}  // namespace kel::rest
