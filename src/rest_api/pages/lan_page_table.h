#pragma once
// The LAN pages' files, compiled into the executable as Brotli streams. Generated at build time
// from src/rest_api/pages/ and the npm icon font by the interface's asset generator.

#include <cstddef>
#include <span>
#include <string_view>

namespace kel::lan_pages {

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
// Unused for this table (always empty); the generator writes it for every table.
std::string_view embedded_manifest_json();

}  // namespace kel::lan_pages
