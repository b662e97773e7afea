/*
 * Chooses an image decoder from the leading bytes and limits how many decodes run at once. Unknown
 * formats are refused before a slot is taken, so they never wait. For the others, SlotHold waits
 * on the shared DecodeSlots when it is built and gives the slot back when it is destroyed, on
 * whichever path the decode returns.
 */
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "thumbnail_cache/codecs.h"

namespace kel::thumbs {
namespace {

// Bounds the decodes in flight across the process (each may hold tens of MiB).
class DecodeSlots {
 public:
  // hardware_concurrency() may return 0 when the count is unknown; with no slot at all, the first
  // acquire() would wait forever.
  explicit DecodeSlots(unsigned n) : free_(n == 0 ? 1 : n) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One slot came free, so one waiter is enough; the lock is already released, so the woken
    // thread can take it.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

DecodeSlots& slots() {
  static DecodeSlots s(std::thread::hardware_concurrency());
  return s;
}

struct SlotHold {
  SlotHold() { slots().acquire(); }
  ~SlotHold() { slots().release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

}  // namespace

ImageFormat sniff_format(std::string_view b) {
  if (b.size() >= 3 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8 && std::uint8_t(b[2]) == 0xFF)
    return ImageFormat::jpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::bmp;
  return ImageFormat::unknown;
}

Result<Image> decode_image(std::string_view bytes, std::uint32_t longest) {
  ImageFormat format = sniff_format(bytes);
  if (format == ImageFormat::unknown) return make_error("decode failed: unknown image format");
  SlotHold hold;
  switch (format) {
    case ImageFormat::jpeg: return decode_jpeg(bytes, longest);
    case ImageFormat::png: return decode_png(bytes, longest);
    case ImageFormat::webp: return decode_webp(bytes, longest);
    case ImageFormat::bmp: return decode_bmp(bytes, longest);
    case ImageFormat::unknown: break;
  }
  return make_error("decode failed: unknown image format");
}

}  // namespace kel::thumbs
