/*
 * Finds embedded files by binary search and decompresses them on request: find_asset yields a view
 * into the compiled-in blob, unpack_asset turns it into a new string, and read_asset chains the
 * two.
 */
#include "main/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "main/embedded_assets.h"

namespace kel::shell {

std::optional<AssetView> find_asset(std::string_view path) {
  auto records = assets::embedded_asset_records();
  // The search relies on the records being sorted by byte, the order string_view compares in; in
  // an unsorted table existing keys could be missed.
  auto it = std::lower_bound(records.begin(), records.end(), path,
                             [](const assets::EmbeddedAssetRecord& r, std::string_view key) {
                               return std::string_view(r.key) < key;
                             });
  // lower_bound may stop at the next larger key, so equality is tested too: "/index" could land on
  // "/index.html".
  if (it == records.end() || std::string_view(it->key) != path) return std::nullopt;
  return AssetView{it->key, {assets::embedded_asset_blob() + it->offset, it->stored_size},
                   it->unpacked_size};
}

Result<std::string> unpack_asset(const AssetView& asset) {
  std::string out(asset.unpacked_size, '\0');
  std::size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written, so a stream that
  // unpacks to less than recorded fails the second test.
  auto status = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.unpacked_size) {
    return make_error("The embedded file " + std::string(asset.key) + " is damaged.");
  }
  return out;
}

std::optional<std::string> read_asset(std::string_view path) {
  auto view = find_asset(path);
  if (!view) return std::nullopt;
  auto body = unpack_asset(*view);
  if (!body.ok()) return std::nullopt;
  return std::move(body).value();
}

std::vector<std::string_view> asset_keys() {
  std::vector<std::string_view> keys;
  for (const auto& r : assets::embedded_asset_records())
    if (r.key[0] != '\0') keys.emplace_back(r.key);
  return keys;
}

}  // namespace kel::shell
