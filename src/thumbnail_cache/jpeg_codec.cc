// libjpeg reports errors through a callback that must not return; it jumps back to the call
// that set the jump point, so the functions here keep every C++ object that owns memory outside
// the span between setjmp and the library calls (they are declared before setjmp and only used
// through plain pointers afterwards).

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "thumbnail_cache/codecs.h"

namespace kel::thumbs {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not printed

// Warnings pass, except the one for data that ends early: libjpeg would fill the rest with grey
// and a file still being copied would get a half-grey thumbnail cached for good.
void on_emit(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

struct ScanLimit {
  jpeg_progress_mgr pub;
  int max_scans;
};

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* limit = reinterpret_cast<ScanLimit*>(cinfo->progress);
  // A progressive file may hold thousands of tiny scans, each a full pass over the coefficients.
  if (d->input_scan_number > limit->max_scans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "too many progressive scans");
    std::longjmp(err->jump, 1);
  }
}

struct DecodeState {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  ScanLimit scans;
};

// Runs the whole decode; returns false with err.message set on any failure. `scaler` and `row`
// are created by the caller so no destructor is skipped by a jump.
bool run_decode(DecodeState& s, std::string_view bytes, std::uint32_t longest,
                std::unique_ptr<RowScaler>& scaler, std::unique_ptr<std::uint8_t[]>& row,
                int& orientation) {
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = on_error;
  s.err.pub.output_message = on_message;
  s.err.pub.emit_message = on_emit;
  s.err.message[0] = 0;
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.cinfo.mem->max_memory_to_use = kJpegMemoryCap;
  s.scans.pub.progress_monitor = on_progress;
  s.scans.max_scans = kMaxJpegScans;
  s.cinfo.progress = &s.scans.pub;
  jpeg_mem_src(&s.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(s.err.message, sizeof s.err.message, "no JPEG image");
    return false;
  }
  const std::uint32_t w = s.cinfo.image_width, h = s.cinfo.image_height;
  if (w == 0 || h == 0 || std::uint64_t(w) * h > kMaxJpegPixels) {
    std::snprintf(s.err.message, sizeof s.err.message, "JPEG size %ux%u refused", w, h);
    return false;
  }
  for (auto* m = s.cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      orientation = exif_orientation(
          std::string_view(reinterpret_cast<const char*>(m->data) + 6, m->data_length - 6));
      break;
    }
  }
  const Size target = fit_within(w, h, longest);
  // The smallest DCT scale (M/8) whose output still covers the target in both directions.
  s.cinfo.scale_denom = 8;
  s.cinfo.scale_num = 8;
  for (unsigned m = 1; m <= 8; ++m) {
    if ((std::uint64_t(w) * m + 7) / 8 >= target.width && (std::uint64_t(h) * m + 7) / 8 >= target.height) {
      s.cinfo.scale_num = m;
      break;
    }
  }
  s.cinfo.out_color_space = JCS_RGB;
  s.cinfo.dct_method = JDCT_ISLOW;
  jpeg_calc_output_dimensions(&s.cinfo);
  const std::uint32_t ow = s.cinfo.output_width, oh = s.cinfo.output_height;
  if (std::uint64_t(ow) * oh > kMaxDecodedPixels) {
    std::snprintf(s.err.message, sizeof s.err.message, "JPEG size %ux%u refused", w, h);
    return false;
  }
  jpeg_start_decompress(&s.cinfo);
  if (s.cinfo.output_components != 3) {
    std::snprintf(s.err.message, sizeof s.err.message, "unsupported JPEG colour layout");
    return false;
  }
  scaler = std::make_unique<RowScaler>(ow, oh, fit_within(ow, oh, std::max(target.width, target.height)));
  row = std::make_unique<std::uint8_t[]>(std::size_t(ow) * 3);
  while (s.cinfo.output_scanline < oh) {
    JSAMPROW rows[1] = {row.get()};
    if (jpeg_read_scanlines(&s.cinfo, rows, 1) != 1) {
      std::snprintf(s.err.message, sizeof s.err.message, "JPEG data ends early");
      return false;
    }
    scaler->push_row(row.get());
  }
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

bool run_encode(jpeg_compress_struct& c, ErrorManager& err, const Image& image, int quality,
                unsigned char** out, unsigned long* out_size) {
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  err.message[0] = 0;
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, out_size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1] = {const_cast<std::uint8_t*>(image.rgb.data()) +
                        std::size_t(c.next_scanline) * image.width * 3};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

Result<Image> decode_jpeg(std::string_view bytes, std::uint32_t longest) {
  auto state = std::make_unique<DecodeState>();
  std::unique_ptr<RowScaler> scaler;
  std::unique_ptr<std::uint8_t[]> row;
  int orientation = 1;
  bool ok = run_decode(*state, bytes, longest, scaler, row, orientation);
  jpeg_destroy_decompress(&state->cinfo);
  if (!ok || !scaler) return make_error(std::string("decode failed: ") + state->err.message);
  Image image = scaler->finish();
  apply_orientation(image, orientation);
  return image;
}

Result<std::string> encode_jpeg(const Image& image, int quality) {
  if (image.width == 0 || image.height == 0 ||
      image.rgb.size() != std::size_t(image.width) * image.height * 3) {
    return make_error("JPEG encoder: empty image");
  }
  jpeg_compress_struct c{};
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  bool ok = run_encode(c, err, image, quality, &out, &out_size);
  jpeg_destroy_compress(&c);
  std::string bytes;
  if (ok && out) bytes.assign(reinterpret_cast<char*>(out), out_size);
  std::free(out);
  if (!ok) return make_error(std::string("JPEG encoder: ") + err.message);
  return bytes;
}

}  // namespace kel::thumbs
