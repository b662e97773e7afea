// Windows bitmaps: 1, 4, 8, 16, 24 and 32 bits a pixel, uncompressed (BI_RGB) or with bit-field
// masks (BI_BITFIELDS); run-length compressed files are refused. Every offset is checked against
// the data before it is read.

#include <algorithm>
#include <cstring>
#include <vector>

#include "thumbnail_cache/codecs.h"

namespace kel::thumbs {
namespace {

// Neither reader checks bounds: the caller must know that the two or four bytes at `o` exist. The
// casts through uint8_t stop a byte such as 0xFF from being sign-extended.
std::uint32_t le16(std::string_view b, std::size_t o) {
  return std::uint32_t(std::uint8_t(b[o])) | (std::uint32_t(std::uint8_t(b[o + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t o) { return le16(b, o) | (le16(b, o + 2) << 16); }

// One colour channel's place in a pixel: its mask, its lowest bit and its width in bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
};

Field make_field(std::uint32_t mask) {
  Field f;
  f.mask = mask;
  // Without this return the search for the lowest set bit would never end. The channel keeps 0
  // bits, and extract then gives 0. For comparison, 0x03E0 gives shift 5 and 5 bits.
  if (mask == 0) return f;
  while (!((mask >> f.shift) & 1)) ++f.shift;
  while (f.shift + f.bits < 32 && ((mask >> (f.shift + f.bits)) & 1)) ++f.bits;
  return f;
}

std::uint8_t extract(const Field& f, std::uint32_t v) {
  if (f.bits == 0) return 0;
  std::uint32_t x = (v & f.mask) >> f.shift;
  // A 32-bit channel is a case of its own because shifting 1u by 32 is undefined.
  std::uint32_t max = f.bits >= 32 ? 0xFFFFFFFFu : ((1u << f.bits) - 1);
  // Scales to 0-255 with rounding: for 5 bits, 31 gives 255 and 16 gives (4080 + 15) / 31 = 132.
  // The product needs 64 bits when the channel is wide.
  return static_cast<std::uint8_t>((std::uint64_t(x) * 255 + max / 2) / max);
}

Result<Image> fail(const char* why) { return make_error(std::string("decode failed: ") + why); }

}  // namespace

Result<Image> decode_bmp(std::string_view b, std::uint32_t longest) {
  // 26 bytes are the 14-byte file header and the smallest, 12-byte image header, enough for the
  // reads made before the size is checked again.
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return fail("no BMP image");
  const std::uint32_t data_offset = le32(b, 10);
  const std::uint32_t header = le32(b, 14);
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0, colors_used = 0;
  std::size_t palette_entry = 4;
  if (header == 12) {
    width = le16(b, 18);
    height = std::int16_t(le16(b, 20));
    bpp = le16(b, 24);
    palette_entry = 3;
  } else if (header >= 40 && header <= 124) {
    if (b.size() < 14 + std::size_t(header)) return fail("BMP header ends early");
    width = std::int32_t(le32(b, 18));
    height = std::int32_t(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
    colors_used = le32(b, 46);
  } else {
    return fail("unknown BMP header");
  }
  const bool top_down = height < 0;
  // Height is held in 64 bits, so even the lowest 32-bit value can be negated.
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) > kMaxDecodedPixels) {
    return fail("BMP size refused");
  }
  if (compression != 0 && compression != 3) return fail("compressed BMP");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return fail("BMP depth");
  if (compression == 3 && bpp != 16 && bpp != 32) return fail("BMP bit fields");

  Field red, green, blue;
  if (compression == 3) {
    // Masks follow a 40-byte header, or sit inside the larger ones.
    std::size_t at = 14 + 40;
    if (b.size() < at + 12) return fail("BMP masks missing");
    red = make_field(le32(b, at));
    green = make_field(le32(b, at + 4));
    blue = make_field(le32(b, at + 8));
  } else if (bpp == 16) {
    // Without masks, 16-bit pixels hold five bits per channel and the top bit is ignored.
    red = make_field(0x7C00);
    green = make_field(0x03E0);
    blue = make_field(0x001F);
  } else if (bpp == 32) {
    red = make_field(0x00FF0000);
    green = make_field(0x0000FF00);
    blue = make_field(0x000000FF);
  }

  std::vector<std::uint8_t> palette;  // RGB triples
  if (bpp <= 8) {
    std::uint32_t count = colors_used == 0 ? (1u << bpp) : std::min<std::uint32_t>(colors_used, 1u << bpp);
    std::size_t at = 14 + std::size_t(header) + (compression == 3 ? 12 : 0);
    if (at + count * palette_entry > b.size()) return fail("BMP palette ends early");
    // The table has room for each index the depth can express, and colours the file leaves out
    // stay black. A pixel index past `count` therefore still reads inside it.
    palette.assign(std::size_t(1u << bpp) * 3, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t e = at + i * palette_entry;
      // The file stores blue, green, red; the palette is kept as red, green, blue. A fourth byte,
      // where there is one, is skipped.
      palette[i * 3] = std::uint8_t(b[e + 2]);
      palette[i * 3 + 1] = std::uint8_t(b[e + 1]);
      palette[i * 3 + 2] = std::uint8_t(b[e]);
    }
  }

  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which gives (151 / 32) * 4 = 16
  // bytes.
  const std::uint64_t stride = ((std::uint64_t(width) * bpp + 31) / 32) * 4;
  // Dividing the remaining bytes by the stride avoids a product that could overflow. The stride is
  // at least 4, since width and depth are positive.
  if (data_offset > b.size() || (b.size() - data_offset) / stride < std::uint64_t(height)) {
    return fail("BMP data ends early");
  }
  const auto w = std::uint32_t(width), h = std::uint32_t(height);
  RowScaler scaler(w, h, fit_within(w, h, longest));
  std::vector<std::uint8_t> row(std::size_t(w) * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Files are normally stored bottom row first: with 3 rows, output row 0 is file row 2. The
    // scaler gets its rows from the top down either way.
    const std::uint32_t file_row = top_down ? y : h - 1 - y;
    const auto* src = reinterpret_cast<const std::uint8_t*>(b.data()) + data_offset + stride * file_row;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* d = &row[std::size_t(x) * 3];
      if (bpp <= 8) {
        const std::uint32_t bit = x * bpp;
        // The leftmost pixel is in the highest bits. At 4 bits, x = 2 starts at bit 8 and shifts
        // byte 1 by 4, while x = 3 shifts the same byte by 0.
        const std::uint32_t index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        std::memcpy(d, &palette[index * 3], 3);
      } else if (bpp == 24) {
        d[0] = src[x * 3 + 2];
        d[1] = src[x * 3 + 1];
        d[2] = src[x * 3];
      } else {
        std::uint32_t v = bpp == 16 ? (src[x * 2] | (src[x * 2 + 1] << 8))
                                    : (src[x * 4] | (src[x * 4 + 1] << 8) | (src[x * 4 + 2] << 16) |
                                       (std::uint32_t(src[x * 4 + 3]) << 24));
        d[0] = extract(red, v);
        d[1] = extract(green, v);
        d[2] = extract(blue, v);
      }
    }
    scaler.push_row(row.data());
  }
  return scaler.finish();
}

}  // namespace kel::thumbs
