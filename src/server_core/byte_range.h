#pragma once
// Byte ranges of file downloads, one implementation for the File Browser's download route and the
// WebDAV server: what a Range header (with If-Range) asks of a file, the entity tag and date that
// name the file's version, and the reply that sends the whole file or the one range from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_connection.h"

namespace kel::server {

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

// decide_byte_range of `range`, unless `if_range` (the If-Range value as sent) names another
// version of the file than the current `etag` (compared strongly: a weak tag never matches) or
// `last_modified` (the same HTTP-date, exactly): then the whole file, as RFC 9110 asks.
RangeDecision decide_request_range(std::optional<std::string_view> range,
                                   std::optional<std::string_view> if_range, std::uint64_t size,
                                   std::string_view etag, std::string_view last_modified);

// The file's entity tag: "\"" + 16 lower-case hex digits + "\"", the 64-bit FNV-1a of
// "{path}|{size}|{mtime seconds}.{mtime nanoseconds, 9 digits}". A rewrite of the same length
// changes it through the modification time.
std::string entity_tag(std::string_view path, std::uint64_t size, std::int64_t mtime_sec,
                       std::int64_t mtime_nsec);

// `seconds` since 1970-01-01 UTC as an HTTP-date ("Sun, 06 Nov 1994 08:49:37 GMT"); times before
// 1970 give the first second of 1970.
std::string http_date(std::int64_t seconds);

// Answers a GET for the open regular file `fd` of `size` bytes as its Range and If-Range headers
// ask: 200 with the whole file, 206 with one range and its Content-Range, or 416 with
// "bytes */size" and no body. `headers` are the reply's own (type, tag, ...). Returns the status
// answered; the bytes are sent from the file.
int write_ranged_file(http::Transport& transport, const http::HttpRequest& request,
                      http::HeaderList headers, int fd, std::uint64_t size, std::string_view etag,
                      std::string_view last_modified);

}  // namespace kel::server
