#pragma once
// The in-process image decoders and the JPEG encoder. Every decoder reads the header first and
// refuses a side of 0 or an area over its pixel cap before it allocates pixels, uses its own error
// handling (a corrupt file is an error value, never an exit or a crash), and hands rows to a
// RowScaler, so the decoded image is at most `longest` pixels on its longer side.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/result.h"
#include "thumbnail_cache/image.h"

namespace kel::thumbs {

// Declared areas above these are refused. JPEG decodes scaled down in the DCT, so it may declare
// more; libjpeg's own memory is capped too.
inline constexpr std::uint64_t kMaxDecodedPixels = 100'000'000;
inline constexpr std::uint64_t kMaxJpegPixels = 600'000'000;
inline constexpr long kJpegMemoryCap = 256L << 20;
inline constexpr int kMaxJpegScans = 64;

enum class ImageFormat { unknown, jpeg, png, webp, bmp };
// Recognised from the leading bytes, never from a name.
ImageFormat sniff_format(std::string_view bytes);

Result<Image> decode_jpeg(std::string_view bytes, std::uint32_t longest);
Result<Image> decode_png(std::string_view bytes, std::uint32_t longest);
Result<Image> decode_webp(std::string_view bytes, std::uint32_t longest);
Result<Image> decode_bmp(std::string_view bytes, std::uint32_t longest);

// By content; "decode failed" for anything unknown. At most one decode per processor runs at a
// time in the whole process; others wait their turn.
Result<Image> decode_image(std::string_view bytes, std::uint32_t longest);

// Baseline JPEG of `image` at `quality` (1..100).
Result<std::string> encode_jpeg(const Image& image, int quality);

// Width and height from a PNG's header without decoding it; nothing for anything else.
bool png_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height);

}  // namespace kel::thumbs
