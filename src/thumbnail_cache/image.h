#pragma once
// Small 8-bit RGB images, the shrinking of decoded rows as they arrive, and the turns that EXIF
// orientations ask for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::thumbs {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size that fits `width` × `height` into `longest` × `longest` with its aspect kept (each
// side rounded, at least 1); the size itself when both sides already fit (never enlarged).
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

// Takes the rows of a source image top to bottom and averages each output pixel over the source
// pixels that fall in it. Holds one output row of sums, so a large source never sits whole in
// memory.
class RowScaler {
 public:
  RowScaler(std::uint32_t src_width, std::uint32_t src_height, Size out);
  // One source row of src_width RGB pixels.
  void push_row(const std::uint8_t* rgb);
  // The output once every source row is in.
  Image finish();

 private:
  void flush();

  std::uint32_t src_w_, src_h_;
  Image out_;
  std::vector<std::uint32_t> x_bin_;
  std::vector<std::uint64_t> sums_;
  std::vector<std::uint32_t> counts_;
  std::uint32_t next_row_ = 0;
  std::uint32_t current_bin_ = 0;
  bool pending_ = false;
};

// Turns `image` as EXIF orientation 2..8 asks; 1 and unknown values leave it.
void apply_orientation(Image& image, int orientation);

// The EXIF orientation (1..8) in a TIFF-structured EXIF block ("Exif\0\0" stripped); 1 when
// absent or malformed.
int exif_orientation(std::string_view tiff);

}  // namespace kel::thumbs
