#pragma once
// The interface's pages, scripts, styles, fonts and images, compiled into the executable as
// Brotli streams, and the application manifest text. Generated at build time from frontend/.

#include <cstddef>
#include <span>
#include <string_view>

namespace kel::assets {

struct EmbeddedAssetRecord {
  const char* key;  // URL path beginning with "/"
  std::size_t offset;
  std::size_t stored_size;
  std::size_t unpacked_size;
};

// Sorted by key (byte order), keys unique.
std::span<const EmbeddedAssetRecord> embedded_asset_records();
// The Brotli streams of all records, one after the other.
const unsigned char* embedded_asset_blob();
// The text of frontend/app-manifest.json.
std::string_view embedded_manifest_json();

}  // namespace kel::assets
