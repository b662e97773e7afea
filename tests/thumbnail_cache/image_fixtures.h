#pragma once
// Real image files of chosen sizes, made by the test itself.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kel::thumbs::testing {

// A gradient, so scaling and averaging are visible.
std::string make_jpeg(std::uint32_t w, std::uint32_t h, int quality = 90);
std::string make_png(std::uint32_t w, std::uint32_t h, bool interlaced = false);
std::string make_webp(std::uint32_t w, std::uint32_t h);
// Bottom-up BI_RGB bitmap of 24 bits, or 8 bits with a grey palette.
std::string make_bmp(std::uint32_t w, std::uint32_t h, int bpp = 24);
// A JPEG with an EXIF orientation tag.
std::string make_jpeg_with_orientation(std::uint32_t w, std::uint32_t h, int orientation);
// A PNG whose header declares w × h and whose data is a single small IDAT (no valid image).
std::string make_png_header_only(std::uint32_t w, std::uint32_t h, std::size_t padding);
// A PNG carrying tEXt chunks (key, value) before its image data.
std::string make_png_with_text(std::uint32_t w, std::uint32_t h,
                               const std::vector<std::pair<std::string, std::string>>& text);
// Minimal uncompressed 8-bit RGB TIFF.
std::string make_tiff(std::uint32_t w, std::uint32_t h);

}  // namespace kel::thumbs::testing
