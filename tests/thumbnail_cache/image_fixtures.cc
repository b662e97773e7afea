/*
 * Builds the image files the tests feed to the decoders, as strings in memory. Most makers start
 * from the same colour gradient and either hand it to an encoder library or write the container
 * byte by byte. Small helpers append integers in the byte order of each format. Writing headers by
 * hand also allows files that an encoder would not produce, such as a PNG whose header promises
 * far more pixels than it holds.
 */
#include "thumbnail_cache/image_fixtures.h"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "thumbnail_cache/codecs.h"

namespace kel::thumbs::testing {
namespace {

// Red rises from 0 in the first column to 255 in the last and green does the same from top to
// bottom; blue is constant. With one column or row the divisor becomes 1 instead of 0.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 3];
      p[0] = std::uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = std::uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
    }
  return px;
}

// PNG stores integers with the high byte first; BMP and the TIFF data below use the little-endian
// helpers.
void put32be(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += char((v >> (i * 8)) & 0xFF);
}
void put16le(std::string& s, std::uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void put32le(std::string& s, std::uint32_t v) {
  put16le(s, v & 0xFFFF);
  put16le(s, v >> 16);
}

// Appends one PNG chunk. The length counts the data alone, while the checksum covers the four type
// letters and the data but not the length; readers reject a chunk where these disagree.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32be(out, std::uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32be(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string make_jpeg(std::uint32_t w, std::uint32_t h, int quality) {
  Image image{w, h, gradient(w, h)};
  return encode_jpeg(image, quality).value();
}

std::string make_png(std::uint32_t w, std::uint32_t h, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Output goes to memory: libpng hands back the pointer to `out` through png_get_io_ptr, and the
  // callback appends to it. `out` must therefore stay in place until writing has ended.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  auto px = gradient(w, h);
  std::vector<png_bytep> rows(h);
  // The row pointers lead into px, which has to live until the image is written. png_write_image
  // makes the interlace passes itself, so the same rows serve both kinds.
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = &px[std::size_t(y) * w * 3];
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string make_png_with_text(std::uint32_t w, std::uint32_t h,
                               const std::vector<std::pair<std::string, std::string>>& text) {
  std::string png = make_png(w, h);
  // Insert the chunks right after IHDR (8-byte signature + 25-byte IHDR chunk).
  std::string chunks;
  // A tEXt chunk holds the keyword, one zero byte and the value.
  for (const auto& [k, v] : text) chunk(chunks, "tEXt", k + std::string(1, '\0') + v);
  return png.substr(0, 33) + chunks + png.substr(33);
}

std::string make_webp(std::uint32_t w, std::uint32_t h) {
  auto px = gradient(w, h);
  std::uint8_t* out = nullptr;
  // The library allocates the buffer and returns its size, so the bytes are copied into the string
  // before WebPFree. The fourth argument is the length of a row in bytes.
  std::size_t n = WebPEncodeRGB(px.data(), int(w), int(h), int(w * 3), 80, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

std::string make_bmp(std::uint32_t w, std::uint32_t h, int bpp) {
  // BMP rows are padded to a multiple of four bytes. For 50 pixels of 8 bits, (400 + 31) / 32 is
  // 13, so a row takes 52 bytes.
  const std::uint32_t stride = ((w * std::uint32_t(bpp) + 31) / 32) * 4;
  const std::uint32_t palette = bpp == 8 ? 256 * 4 : 0;
  std::string s = "BM";
  put32le(s, 14 + 40 + palette + stride * h);
  put32le(s, 0);
  put32le(s, 14 + 40 + palette);
  put32le(s, 40);
  put32le(s, w);
  put32le(s, h);
  put16le(s, 1);
  put16le(s, std::uint32_t(bpp));
  put32le(s, 0);
  put32le(s, stride * h);
  put32le(s, 2835);
  put32le(s, 2835);
  put32le(s, 0);
  put32le(s, 0);
  // Palette entry i is the grey level i, so in an 8-bit image the gradient's red value can serve
  // directly as the index.
  for (std::uint32_t i = 0; i < palette / 4; ++i) {
    s += char(i);
    s += char(i);
    s += char(i);
    s += char(0);
  }
  auto px = gradient(w, h);
  for (std::uint32_t row = 0; row < h; ++row) {
    // A positive height means that the bottom row is stored first, so the gradient is read from
    // its last row upwards.
    std::uint32_t y = h - 1 - row;
    std::string line;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &px[(std::size_t(y) * w + x) * 3];
      if (bpp == 24) {
        // BMP keeps a pixel as blue, green, red, the reverse of the gradient's order.
        line += char(p[2]);
        line += char(p[1]);
        line += char(p[0]);
      } else {
        line += char(p[0]);
      }
    }
    line.resize(stride, '\0');
    s += line;
  }
  return s;
}

std::string make_jpeg_with_orientation(std::uint32_t w, std::uint32_t h, int orientation) {
  std::string jpeg = make_jpeg(w, h);
  // APP1: "Exif\0\0" + little-endian TIFF with one IFD entry (0x0112, SHORT, 1, value).
  std::string tiff = "II";
  put16le(tiff, 42);
  put32le(tiff, 8);
  put16le(tiff, 1);
  put16le(tiff, 0x0112);
  put16le(tiff, 3);
  put32le(tiff, 1);
  // The value field is four bytes wide and a SHORT fills the first two, so two zero bytes follow.
  put16le(tiff, std::uint32_t(orientation));
  put16le(tiff, 0);
  put32le(tiff, 0);
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string seg = "\xFF\xE1";
  // The segment length is stored high byte first and includes its own two bytes: 6 of prefix and
  // 26 of TIFF data give 32, so 34 is written.
  seg += char(((app1.size() + 2) >> 8) & 0xFF);
  seg += char((app1.size() + 2) & 0xFF);
  seg += app1;
  // The segment goes directly behind the two-byte start marker, before the segments that were
  // already there.
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

std::string make_png_header_only(std::uint32_t w, std::uint32_t h, std::size_t padding) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  // The header takes 13 bytes: width, height, depth 8, colour type 2 for RGB, and three zeros for
  // compression, filter and no interlacing.
  put32be(ihdr, w);
  put32be(ihdr, h);
  ihdr += char(8);
  ihdr += char(2);
  ihdr += std::string(3, '\0');
  chunk(out, "IHDR", ihdr);
  // Compressed zeros: a tiny file that would inflate to a huge image.
  std::string zeros(padding, '\0');
  // compressBound gives the largest size the result can have. compress then puts the real size
  // into n, and the string is cut to it.
  uLongf n = compressBound(uLong(zeros.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(zeros.data()),
           uLong(zeros.size()));
  z.resize(n);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// The file is laid out as an 8-byte header, the pixels, the directory and finally the three sample
// depths. For 8x8 the pixels take 192 bytes, so the directory starts at 200 and the depths at 200
// + 2 + 120 + 4 = 326.
std::string make_tiff(std::uint32_t w, std::uint32_t h) {
  auto px = gradient(w, h);
  std::string s = "II";
  put16le(s, 42);
  const std::uint32_t ifd = 8 + std::uint32_t(px.size());
  put32le(s, ifd);
  s.append(reinterpret_cast<const char*>(px.data()), px.size());
  struct Entry { std::uint16_t tag, type; std::uint32_t count, value; };
  const std::uint32_t bps_at = ifd + 2 + 10 * 12 + 4;
  // TIFF requires entries in ascending tag order. The three SHORT depths need six bytes and do not
  // fit the four-byte value field, so that entry holds their offset instead.
  Entry entries[] = {{256, 4, 1, w},   {257, 4, 1, h},   {258, 3, 3, bps_at}, {259, 3, 1, 1},
                     {262, 3, 1, 2},   {273, 4, 1, 8},   {277, 3, 1, 3},      {278, 4, 1, h},
                     {279, 4, 1, std::uint32_t(px.size())}, {284, 3, 1, 1}};
  put16le(s, 10);
  for (const auto& e : entries) {
    put16le(s, e.tag);
    put16le(s, e.type);
    put32le(s, e.count);
    // A single SHORT occupies the first two bytes of the field and is padded behind; other entries
    // fill all four with a number or an offset.
    if (e.type == 3 && e.count == 1) {
      put16le(s, e.value);
      put16le(s, 0);
    } else {
      put32le(s, e.value);
    }
  }
  put32le(s, 0);
  // These three values must follow the directory directly, because bps_at was computed for this
  // position.
  put16le(s, 8);
  put16le(s, 8);
  put16le(s, 8);
  return s;
}

}  // namespace kel::thumbs::testing
