/*
 * Checks the codecs with images built in memory: tables of inputs go to the decoder and must come
 * back as tightly packed RGB of the expected size or as an error. The PNG and JPEG fixtures paint
 * red rising from left to right, so single pixels show whether scaling and rotation worked. The
 * encoder is tested by feeding its output back to the decoder, and the size arithmetic is also
 * tested alone.
 */
#include "thumbnail_cache/codecs.h"

#include <gtest/gtest.h>

#include "thumbnail_cache/image_fixtures.h"

namespace kel::thumbs {
namespace {

using namespace testing;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::uint32_t longest;
  std::uint32_t want_w, want_h;
};

// The longest side is brought down to the limit and the other follows: 4000x3000 at 400 is a
// tenth, so 400x300. For 30x3000 at 64 the width would be 0.64 and is held at 1.
TEST(DecodeImage, EachFormatDecodesByContentAndFitsTheLongestSide) {
  const DecodeCase cases[] = {
      {"jpeg 4000x3000", make_jpeg(4000, 3000), 400, 400, 300},
      {"jpeg small stays", make_jpeg(300, 200), 400, 300, 200},
      {"png", make_png(1000, 500), 400, 400, 200},
      {"png interlaced", make_png(800, 800, true), 400, 400, 400},
      {"png small stays", make_png(300, 200), 400, 300, 200},
      {"webp", make_webp(900, 300), 300, 300, 100},
      {"bmp 24", make_bmp(640, 480), 320, 320, 240},
      {"bmp 8 palette", make_bmp(50, 30, 8), 400, 50, 30},
      {"jpeg tall", make_jpeg(30, 3000), 64, 1, 64},
  };
  for (const auto& c : cases) {
    auto r = decode_image(c.bytes, c.longest);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->width, c.want_w) << c.name;
    EXPECT_EQ(r->height, c.want_h) << c.name;
    EXPECT_EQ(r->rgb.size(), std::size_t(c.want_w) * c.want_h * 3) << c.name;
  }
}

// Ten source columns fall into one output column. The last covers source columns 990 to 999, whose
// red runs from 252 to 255, so the average stays above 245.
TEST(DecodeImage, AveragesKeepTheGradient) {
  auto r = decode_image(make_png(1000, 1000), 100);
  ASSERT_TRUE(r.ok());
  // Left column dark red, right column bright red; blue stays at its constant.
  EXPECT_LT(r->rgb[0], 10);
  EXPECT_GT(r->rgb[(99) * 3], 245);
  EXPECT_NEAR(r->rgb[2], 128, 1);
}

TEST(DecodeImage, ExifOrientationTurnsTheImage) {
  auto r = decode_image(make_jpeg_with_orientation(400, 200, 6), 400);
  ASSERT_TRUE(r.ok()) << r.error();
  // Orientation 6 is a quarter turn, so width and height swap. Index 100 * 3 below is the red of
  // the pixel in the middle of the top row.
  EXPECT_EQ(r->width, 200u);
  EXPECT_EQ(r->height, 400u);
  // Rotated clockwise: the source's left (dark red) edge is now the top row.
  EXPECT_LT(r->rgb[(100) * 3], 20);
}

TEST(DecodeImage, HostileInputsAreRefusedNotDecoded) {
  std::string jpeg = make_jpeg(640, 480);
  std::string png = make_png(640, 480);
  std::string huge_jpeg = make_jpeg(16, 16);
  // Patch the SOF0 frame's height and width to 65500 (a header that promises 4.3 gigapixels).
  auto sof = huge_jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come two of length and one of precision, so height sits at 5 and 6
  // and width at 7 and 8, high byte first; 0xFFDC is 65500.
  huge_jpeg[sof + 5] = char(0xFF);
  huge_jpeg[sof + 6] = char(0xDC);
  huge_jpeg[sof + 7] = char(0xFF);
  huge_jpeg[sof + 8] = char(0xDC);
  std::string absurd_bmp = make_bmp(4, 4);
  // The width is a little-endian field at offset 18, behind the 14-byte file header and the 4-byte
  // header size.
  absurd_bmp[18] = absurd_bmp[19] = absurd_bmp[20] = char(0xFF);
  absurd_bmp[21] = 0x7F;  // width 2^31-1
  std::string rle_bmp = make_bmp(4, 4, 8);
  rle_bmp[30] = 1;  // BI_RLE8
  std::string short_bmp = make_bmp(64, 64).substr(0, 500);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png 30000x30000 bomb", make_png_header_only(30000, 30000, 900'000)},
      {"png zero width", make_png_header_only(0, 10, 10)},
      {"jpeg 65500 square", huge_jpeg},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 3)},
      {"truncated png", png.substr(0, png.size() / 3)},
      {"jpeg header only", jpeg.substr(0, 20)},
      {"absurd bmp", absurd_bmp},
      {"rle bmp", rle_bmp},
      {"truncated bmp", short_bmp},
      {"webp garbage", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(64, 'x')},
      {"garbage", std::string(1000, '\x7F')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_image(c.bytes, 400);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().rfind("decode failed", 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(EncodeJpeg, RoundTripsThroughTheDecoder) {
  // Six pixels of three bytes, all 200: a flat colour survives lossy compression almost unchanged,
  // hence the tolerance of 3.
  Image image{3, 2, std::vector<std::uint8_t>(18, 200)};
  auto jpeg = encode_jpeg(image, 86);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(sniff_format(jpeg.value()), ImageFormat::jpeg);
  auto back = decode_image(jpeg.value(), 400);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 3u);
  EXPECT_NEAR(back->rgb[0], 200, 3);
  EXPECT_FALSE(encode_jpeg(Image{}, 86).ok());
}

// 10000x1 at 400 would give a height of 0.04, which must become 1 and not 0; 300x200 is already
// inside the limit and stays.
TEST(FitWithin, NeverEnlargesAndKeepsAtLeastOnePixel) {
  struct {
    std::uint32_t w, h, l, ew, eh;
  } cases[] = {{4000, 3000, 400, 400, 300}, {300, 200, 400, 300, 200}, {10000, 1, 400, 400, 1},
               {1, 10000, 64, 1, 64},       {401, 401, 400, 400, 400}};
  for (const auto& c : cases) {
    Size s = fit_within(c.w, c.h, c.l);
    EXPECT_EQ(s.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.eh) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace kel::thumbs
