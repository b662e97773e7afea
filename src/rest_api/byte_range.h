#pragma once
// What a download answers to a Range header, and the entity tag it sends. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::rest {

struct RangeDecision {
  enum Kind {
    kWhole,          // 200 with the whole file
    kPartial,        // 206 with bytes first..last
    kUnsatisfiable,  // 416 with "bytes */size"
  } kind = kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// `header` is the Range value as sent, nothing when absent. One range of the forms "bytes=a-b"
// (a <= b < size), "bytes=a-" (a < size) and "bytes=-n" (n > 0) is served, numbers decimal with
// an optional leading "+". A list of byte ranges is answered with the whole file. Everything
// else, and any range of an empty file, is unsatisfiable.
RangeDecision decide_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// The file's entity tag: "\"" + 16 lower-case hex digits + "\"", the 64-bit FNV-1a of
// "{path}|{size}|{mtime seconds}.{mtime nanoseconds, 9 digits}". A rewrite of the same length
// changes it through the modification time.
std::string entity_tag(std::string_view path, std::uint64_t size, std::int64_t mtime_sec,
                       std::int64_t mtime_nsec);

// The Content-Disposition of an attachment named `file_name` (any bytes): an ASCII
// filename="..." in which quotes, backslashes, controls and non-ASCII bytes are "_", and the
// exact name as filename*=UTF-8''<percent-encoded> (bytes that are not UTF-8 become U+FFFD).
std::string attachment_disposition(std::string_view file_name);

}  // namespace kel::rest
