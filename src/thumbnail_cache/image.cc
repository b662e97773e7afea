/*
 * Shrinks images row by row and turns them upright. RowScaler maps each source pixel to an output
 * cell, adds up the colours per cell, and writes a finished output row when the input moves on to
 * the next one, so only one row of sums is held. Rows must be pushed from top to bottom, and
 * finish() called once after the last.
 */
#include "thumbnail_cache/image.h"

#include <algorithm>
#include <cmath>

namespace kel::thumbs {

// Never enlarges. 4000x3000 with a longest side of 256 gives f = 0.064 and 256x192; 10000x1 with
// 100 would round to a height of 0, so each side is at least 1.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (width <= longest && height <= longest) return {width, height};
  double f = std::min(double(longest) / width, double(longest) / height);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * f)));
  };
  return {std::min(side(width), longest), std::min(side(height), longest)};
}

RowScaler::RowScaler(std::uint32_t src_width, std::uint32_t src_height, Size out)
    : src_w_(src_width), src_h_(src_height) {
  out_.width = out.width;
  out_.height = out.height;
  out_.rgb.assign(std::size_t(out.width) * out.height * 3, 0);
  x_bin_.resize(src_width);
  for (std::uint32_t x = 0; x < src_width; ++x) {
    // Five columns into two give the bins 0, 0, 0, 1, 1. The product is taken in 64 bits so that
    // wide images do not overflow.
    x_bin_[x] = static_cast<std::uint32_t>(std::uint64_t(x) * out.width / src_width);
  }
  sums_.assign(std::size_t(out.width) * 3, 0);
  counts_.assign(out.width, 0);
}

void RowScaler::push_row(const std::uint8_t* rgb) {
  if (next_row_ >= src_h_) return;
  auto bin = static_cast<std::uint32_t>(std::uint64_t(next_row_) * out_.height / src_h_);
  // Bins never decrease from row to row, so a new bin means the previous output row has all its
  // input.
  if (pending_ && bin != current_bin_) flush();
  current_bin_ = bin;
  pending_ = true;
  for (std::uint32_t x = 0; x < src_w_; ++x) {
    std::uint32_t b = x_bin_[x];
    sums_[b * 3] += rgb[x * 3];
    sums_[b * 3 + 1] += rgb[x * 3 + 1];
    sums_[b * 3 + 2] += rgb[x * 3 + 2];
    ++counts_[b];
  }
  ++next_row_;
}

void RowScaler::flush() {
  std::uint8_t* row = out_.rgb.data() + std::size_t(current_bin_) * out_.width * 3;
  for (std::uint32_t x = 0; x < out_.width; ++x) {
    // A cell without pixels divides by 1 and stays black. Adding n / 2 rounds to nearest: a sum of
    // 5 over 2 pixels gives 3.
    std::uint32_t n = std::max<std::uint32_t>(counts_[x], 1);
    for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<std::uint8_t>((sums_[x * 3 + c] + n / 2) / n);
  }
  std::fill(sums_.begin(), sums_.end(), 0);
  std::fill(counts_.begin(), counts_.end(), 0);
  pending_ = false;
}

Image RowScaler::finish() {
  // No later row arrives to push out the last bin, so it is written here.
  if (pending_) flush();
  return std::move(out_);
}

void apply_orientation(Image& image, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const std::uint32_t w = image.width, h = image.height;
  // Orientations 5 to 8 exchange the axes. With 6, a 3x2 image becomes 2x3 and its top left pixel
  // moves to (1, 0), the top right.
  const bool swap = orientation >= 5;
  Image out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgb.resize(image.rgb.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t nx = 0, ny = 0;
      switch (orientation) {
        case 2: nx = w - 1 - x; ny = y; break;
        case 3: nx = w - 1 - x; ny = h - 1 - y; break;
        case 4: nx = x; ny = h - 1 - y; break;
        case 5: nx = y; ny = x; break;
        case 6: nx = h - 1 - y; ny = x; break;
        case 7: nx = h - 1 - y; ny = w - 1 - x; break;
        case 8: nx = y; ny = w - 1 - x; break;
      }
      const std::uint8_t* s = &image.rgb[(std::size_t(y) * w + x) * 3];
      std::uint8_t* d = &out.rgb[(std::size_t(ny) * out.width + nx) * 3];
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  image = std::move(out);
}

int exif_orientation(std::string_view t) {
  if (t.size() < 8) return 1;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') {
    le = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    le = false;
  } else {
    return 1;
  }
  auto u16 = [&](std::size_t o) -> std::uint32_t {
    auto a = std::uint8_t(t[o]), b = std::uint8_t(t[o + 1]);
    return le ? (a | (b << 8)) : ((a << 8) | b);
  };
  auto u32 = [&](std::size_t o) -> std::uint32_t {
    return le ? (u16(o) | (u16(o + 2) << 16)) : ((u16(o) << 16) | u16(o + 2));
  };
  std::uint32_t ifd = u32(4);
  // Compared by subtraction, so a huge offset cannot wrap round and pass.
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t e = std::size_t(ifd) + 2 + std::size_t(i) * 12;
    if (e + 12 > t.size()) return 1;
    if (u16(e) == 0x0112) {
      // A 16-bit value sits in the first two bytes of the entry's value field in either byte
      // order.
      std::uint32_t v = u16(e + 8);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

}  // namespace kel::thumbs
