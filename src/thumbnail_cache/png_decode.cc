// libpng reports errors by longjmp to the setjmp in run_decode; the objects that own memory are
// created by the caller and reached through pointers, so the jump skips no destructor.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "thumbnail_cache/codecs.h"

namespace kel::thumbs {
namespace {

// Interlaced images are assembled whole before they are shrunk, so they get a smaller cap.
constexpr std::uint64_t kMaxInterlacedPixels = 30'000'000;

// Serves as both the read source and the error target for libpng's callbacks. It lives on the heap
// in decode_png(), so the message is still readable after a jump out of run_decode().
struct Reader {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  char message[128];
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // pos stays at or below size, so the subtraction cannot wrap: with size 100 and pos 90, a
  // request for 12 exceeds the 10 left. png_error() does not return, so the copy is not reached.
  if (n > r->size - r->pos) png_error(png, "PNG data ends early");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// The text is copied, cut to the buffer if long, before the jump, since libpng requires that an
// error handler not return.
void on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}

// An empty handler replaces libpng's default, which prints warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

struct Buffers {
  std::unique_ptr<RowScaler> scaler;
  std::unique_ptr<std::uint8_t[]> pixels;  // one row, or the whole image when interlaced
};

// A false return leaves the reason in r.message, whether it came from a check here or from a jump.
// Buffers belongs to the caller, so whatever was allocated before a jump is still freed.
bool run_decode(png_structp png, png_infop info, Reader& r, std::uint32_t longest, Buffers& b) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, read_bytes);
  // Each side may be at most 1,048,576 pixels and a single chunk allocation 8 MiB; these must be
  // set before png_read_info() starts parsing.
  png_set_user_limits(png, 1u << 20, 1u << 20);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || std::uint64_t(w) * h > kMaxDecodedPixels) {
    std::snprintf(r.message, sizeof r.message, "PNG size %ux%u refused", unsigned(w), unsigned(h));
    return false;
  }
  // Together these conversions bring palette, grey, 16-bit and alpha images to 8-bit RGB, the 3
  // bytes a pixel that RowScaler takes. They take effect at png_read_update_info(), and the row
  // size check after it confirms the result.
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);  // the alpha channel is dropped, not blended
  // Gives 7 passes for an interlaced image and 1 otherwise, and must be asked before
  // png_read_update_info().
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(w) * 3) {
    std::snprintf(r.message, sizeof r.message, "unsupported PNG layout");
    return false;
  }
  b.scaler = std::make_unique<RowScaler>(w, h, fit_within(w, h, longest));
  const std::size_t row_bytes = std::size_t(w) * 3;
  // At the cap the whole-image buffer below takes 90,000,000 bytes.
  if (passes > 1 && std::uint64_t(w) * h > kMaxInterlacedPixels) {
    std::snprintf(r.message, sizeof r.message, "interlaced PNG too large");
    return false;
  }
  if (passes > 1) {
    // Interlaced rows arrive in passes; the image is assembled whole first.
    b.pixels = std::make_unique<std::uint8_t[]>(row_bytes * h);
    // Each pass fills in some pixels and leaves the others as earlier passes set them, so the same
    // buffer must be handed in again for all passes, and rows are final only after the last.
    for (int p = 0; p < passes; ++p) {
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, b.pixels.get() + row_bytes * y, nullptr);
    }
    for (png_uint_32 y = 0; y < h; ++y) b.scaler->push_row(b.pixels.get() + row_bytes * y);
  } else {
    b.pixels = std::make_unique<std::uint8_t[]>(row_bytes);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, b.pixels.get(), nullptr);
      b.scaler->push_row(b.pixels.get());
    }
  }
  return true;
}

}  // namespace

// Reads the header without libpng. IHDR must be the first chunk: its type is at byte 12, width at
// 16 and height at 20, hence the 24-byte minimum. On false the outputs are not touched.
bool png_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSig, 8) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  auto be32 = [&](std::size_t o) {
    // Going through uint8_t first stops a signed char from sign-extending and filling the upper
    // bits. The bytes 0, 0, 1, 0 give 256.
    auto u = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[o + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  };
  width = be32(16);
  height = be32(20);
  return true;
}

Result<Image> decode_png(std::string_view bytes, std::uint32_t longest) {
  std::uint32_t w = 0, h = 0;
  // Refused before libpng allocates anything for it.
  if (!png_dimensions(bytes, w, h)) return make_error("decode failed: no PNG image");
  if (w == 0 || h == 0 || std::uint64_t(w) * h > kMaxDecodedPixels) {
    return make_error("decode failed: PNG size " + std::to_string(w) + "x" + std::to_string(h) +
                      " refused");
  }
  auto reader = std::make_unique<Reader>();
  reader->data = reinterpret_cast<const unsigned char*>(bytes.data());
  reader->size = bytes.size();
  reader->pos = 0;
  reader->message[0] = 0;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), on_error, on_warning);
  if (!png) return make_error("decode failed: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return make_error("decode failed: out of memory");
  }
  Buffers buffers;
  bool ok = run_decode(png, info, *reader, longest, buffers);
  // Runs after success and failure alike, since run_decode() leaves both structs to its caller.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok || !buffers.scaler) return make_error(std::string("decode failed: ") + reader->message);
  return buffers.scaler->finish();
}

}  // namespace kel::thumbs
