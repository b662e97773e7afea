#pragma once
// The embedded interface, looked up by exact URL path ("/index.html"). Nothing is unpacked until
// an entry is served.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::shell {

struct AssetView {
  std::string_view key;
  std::span<const unsigned char> stored;  // Brotli stream
  std::size_t unpacked_size = 0;
};

// The entry whose key equals `path` byte for byte, or nothing.
std::optional<AssetView> find_asset(std::string_view path);
// The entry's content; fails only when the stored stream is damaged.
Result<std::string> unpack_asset(const AssetView& asset);
// Every key, in byte order.
std::vector<std::string_view> asset_keys();
// The unpacked entry at `path`, or nothing when there is none or it is damaged. Serves as the
// program's reader of built-in interface files (style sheets written by the export command).
std::optional<std::string> read_asset(std::string_view path);

}  // namespace kel::shell
