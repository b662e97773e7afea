/*
 * Decodes a still WebP into tightly packed RGB, scaled down during decoding when it must fit a
 * longest side. The header is checked first, so an oversized or animated image is refused before
 * pixel memory is allocated.
 */
#include <webp/decode.h>

#include <memory>

#include "thumbnail_cache/codecs.h"

namespace kel::thumbs {

Result<Image> decode_webp(std::string_view bytes, std::uint32_t longest) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return make_error("decode failed: WebP library mismatch");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    return make_error("decode failed: no WebP image");
  }
  const int w = config.input.width, h = config.input.height;
  // The product is formed in 64 bits because two large int sides could overflow. Zero or negative
  // sides are refused before the conversion to unsigned.
  if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > kMaxDecodedPixels) {
    return make_error("decode failed: WebP size refused");
  }
  if (config.input.has_animation) return make_error("decode failed: animated WebP");
  const Size target = fit_within(std::uint32_t(w), std::uint32_t(h), longest);
  if (target.width != std::uint32_t(w) || target.height != std::uint32_t(h)) {
    config.options.use_scaling = 1;
    config.options.scaled_width = int(target.width);
    config.options.scaled_height = int(target.height);
  }
  Image image;
  image.width = target.width;
  image.height = target.height;
  image.rgb.resize(std::size_t(target.width) * target.height * 3);
  config.output.colorspace = MODE_RGB;
  // The decoder writes straight into the image's own buffer, which must therefore not be resized
  // until decoding ends. A row takes three bytes per pixel without padding.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.rgb.data();
  config.output.u.RGBA.stride = int(target.width * 3);
  config.output.u.RGBA.size = image.rgb.size();
  VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  // Runs before the status check so that success and failure both release the decoder's state; the
  // external pixels remain owned by the image.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return make_error("decode failed: WebP data is damaged");
  return image;
}

}  // namespace kel::thumbs
