#pragma once
// The four page commands of the thumbnail cache: one thumbnail, the two manifest lookups for a
// batch of paths, and the start-up load of the manifest.

#include <optional>
#include <string>
#include <vector>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::thumbs {

struct AnalyzerThumbnailRequest {
  std::string path;
  std::optional<std::string> owner;
  bool cache_only = false;
};

Result<AnalyzerThumbnailRequest> read_thumbnail_request(const commands::Json& value);
// The `paths` of an AnalyzerThumbnailManifestRequest.
Result<std::vector<std::string>> read_thumbnail_manifest_request(const commands::Json& value);

Result<commands::Json> analyzer_thumbnail_command(const AnalyzerThumbnailRequest& request);
Result<commands::Json> analyzer_thumbnail_manifest_command(const std::vector<std::string>& paths);
Result<commands::Json> analyzer_thumbnail_manifest_cached_command(
    const std::vector<std::string>& paths);
Result<commands::Json> warm_thumbnail_manifest_command();

}  // namespace kel::thumbs
