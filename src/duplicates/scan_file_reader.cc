/*
 * Opens files through the platform layer and reads ranges of them into buffers the caller owns,
 * reporting separately when a cache-only read could not be served.
 */
#include "duplicates/scan_file_reader.h"

namespace kel::duplicates {
namespace {

class SystemReader final : public ScanFileReader {
 public:
  std::error_code open(const std::filesystem::path& path, std::uint64_t expected_size,
                       ReadPurpose purpose, platform::ReadOnlyFile& out) override {
    std::error_code ec = platform::ReadOnlyFile::open(path, expected_size, out);
    // Only a whole read runs from start to end; sample reads of larger files jump between offsets.
    if (!ec && purpose == ReadPurpose::whole) out.advise_sequential();
    return ec;
  }
};

}  // namespace

ScanFileReader& system_scan_file_reader() {
  static SystemReader reader;
  return reader;
}

Result<std::span<const std::uint8_t>> read_file_range(platform::ReadOnlyFile& file,
                                                      std::uint64_t offset,
                                                      std::span<std::uint8_t> buffer,
                                                      bool cached_only, bool* would_wait) {
  std::size_t got = 0;
  if (std::error_code ec = file.read_at(offset, buffer.data(), buffer.size(), got, cached_only)) {
    // The flag is set here but never cleared, so the caller starts it at false and tests it before
    // the result.
    if (would_wait && (ec == std::errc::resource_unavailable_try_again ||
                       ec == std::errc::operation_not_supported))
      *would_wait = true;
    return make_error(ec.message());
  }
  // The span views the caller's buffer, so the next read into that buffer overwrites it.
  return std::span<const std::uint8_t>(buffer.data(), got);
}

}  // namespace kel::duplicates
