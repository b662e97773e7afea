/*
 * Translates between the page's JSON and the thumbnail cache: readers turn a request into typed
 * values, commands run the lookup or generation and build the reply. A reader's failure comes back
 * as an error result, so a command only ever receives complete values. Both batch commands leave
 * out paths without a cached thumbnail, so their replies can be shorter than the request and must
 * be matched by source path, not by position.
 */
#include "thumbnail_cache/thumbnail_commands.h"

#include "shared/record_reader.h"
#include "shared/utf8.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/generator.h"
#include "thumbnail_cache/manifest.h"

namespace kel::thumbs {
namespace {

using commands::Json;

// Row order is part of the contract: read_thumbnail tells the fields apart by their index here, 0
// for the path, 2 for the cache flag and the remaining one for the owner. Reordering or inserting
// a row means changing that callback too.
constexpr record::Field kThumbnailFields[] = {
    {"path", {}, true}, {"owner", {}, false}, {"cache_only", "cacheOnly", false}};
constexpr record::Field kManifestFields[] = {{"paths", {}, true}};

Status read_thumbnail(record::Input& in, AnalyzerThumbnailRequest& r) {
  return in.read_record({"struct AnalyzerThumbnailRequest", kThumbnailFields},
                        [&](record::Input& v, std::size_t i) -> Status {
                          if (i == 0) return record::read(v, r.path);
                          // An explicit null for an optional field is consumed here and leaves the
                          // default, no owner or false. The path is read before this point, so a
                          // null path does not get that treatment.
                          bool was_null = false;
                          Status s = v.take_null(was_null);
                          if (!s.ok() || was_null) return s;
                          if (i == 2) return record::read(v, r.cache_only);
                          std::string owner;
                          s = record::read(v, owner);
                          if (s.ok()) r.owner = std::move(owner);
                          return s;
                        });
}

Status read_manifest_request(record::Input& in, std::vector<std::string>& paths) {
  return in.read_record({"struct AnalyzerThumbnailManifestRequest", kManifestFields},
                        [&](record::Input& v, std::size_t) { return record::read(v, paths); });
}

// An absent text is written as null, so the reply keeps the same keys whether or not there is a
// value.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The source goes back exactly as it was asked for, so that the page can find its own entry; only
// the cache path is made valid UTF-8.
Json manifest_entry(const std::string& source, const std::string& cache) {
  Json j = Json::object();
  j["source_path"] = source;
  j["cache_path"] = to_valid_utf8(cache);
  return j;
}

}  // namespace

Result<AnalyzerThumbnailRequest> read_thumbnail_request(const Json& value) {
  return record::from_value<AnalyzerThumbnailRequest>(value, read_thumbnail);
}

Result<std::vector<std::string>> read_thumbnail_manifest_request(const Json& value) {
  return record::from_value<std::vector<std::string>>(value, read_manifest_request);
}

Result<Json> analyzer_thumbnail_command(const AnalyzerThumbnailRequest& request) {
  auto result = run_analyzer_thumbnail(request.path, request.owner, request.cache_only);
  if (!result.ok()) return make_error(result.error());
  Json j = Json::object();
  j["path"] = optional_text(result->path);
  j["data_url"] = optional_text(result->data_url);
  j["cache_miss"] = result->cache_miss;
  j["cache_source"] = result->cache_source;
  return j;
}

Result<Json> analyzer_thumbnail_manifest_command(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    if (auto cached = find_cached_thumbnail(p)) out.push_back(manifest_entry(p, cached->string()));
  }
  return out;
}

Result<Json> analyzer_thumbnail_manifest_cached_command(const std::vector<std::string>& paths) {
  Json out = Json::array();
  // The folder is fetched once and serves the whole batch; each path is then looked up in the
  // manifest by its key.
  const auto dir = thumbnail_cache_dir();
  for (const auto& p : paths) {
    if (auto cached = thumbnail_manifest().cached_path(dir, thumbnail_key(p))) {
      out.push_back(manifest_entry(p, *cached));
    }
  }
  return out;
}

Result<Json> warm_thumbnail_manifest_command() {
  auto r = compact_thumbnail_manifest();
  if (!r.ok()) return make_error(r.error());
  Json j = Json::object();
  j["entries"] = r->entries;
  j["source_lines"] = r->source_lines;
  j["compacted"] = r->compacted;
  j["elapsed_ms"] = r->elapsed_ms;
  return j;
}

}  // namespace kel::thumbs
