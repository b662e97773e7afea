/*
 * Decides which bytes of a file a download request gets and sends them. The If-Range check comes
 * first and can drop the range, then the Range value is parsed against the file size, and the
 * resulting decision selects a 200, 206 or 416 reply. The tag and date functions produce the
 * version names that If-Range is compared with, so the values passed in must be the ones sent to
 * clients earlier.
 */
#include "server_core/byte_range.h"

#include <fmt/format.h>

#include <chrono>

namespace kel::server {
namespace {

// An unsigned decimal with an optional "+"; nothing for anything else or an overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // One sign is dropped at most: "+5" is 5, while "++5" and a lone "+" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and
    // passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

RangeDecision decide_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  constexpr RangeDecision kRefused{RangeDecision::kUnsatisfiable, 0, 0};
  if (!header) return {};
  std::string_view spec = *header;
  constexpr std::string_view kUnit = "bytes=";
  if (spec.substr(0, kUnit.size()) != kUnit) return kRefused;
  spec.remove_prefix(kUnit.size());
  // Must come before the size - 1 below, which would wrap around for an empty file.
  if (size == 0) return kRefused;
  // Several ranges would need a multipart reply; the whole file serves every one of them.
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return kRefused;
  std::string_view left = spec.substr(0, dash);
  std::string_view right = spec.substr(dash + 1);
  if (left.empty()) {
    auto suffix = parse_number(right);
    if (!suffix || *suffix == 0) return kRefused;
    // A suffix counts back from the end: for 1000 bytes, "-200" gives 800 to 999. A suffix of at
    // least the file size starts at 0, which also keeps the subtraction from wrapping.
    return {RangeDecision::kPartial, *suffix >= size ? 0 : size - *suffix, size - 1};
  }
  auto first = parse_number(left);
  if (!first || *first >= size) return kRefused;
  if (right.empty()) return {RangeDecision::kPartial, *first, size - 1};
  auto last = parse_number(right);
  if (!last || *last < *first || *last >= size) return kRefused;
  return {RangeDecision::kPartial, *first, *last};
}

std::string entity_tag(std::string_view path, std::uint64_t size, std::int64_t mtime_sec,
                       std::int64_t mtime_nsec) {
  std::string text = fmt::format("{}|{}|{}.{:09}", path, size, mtime_sec, mtime_nsec);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned, because a negative char from a non-ASCII path would be
  // sign-extended and flip the upper bits of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("\"{:016x}\"", hash);
}

std::string http_date(std::int64_t seconds) {
  using namespace std::chrono;
  if (seconds < 0) seconds = 0;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Rounds down to midnight, so that the remainder is the time of day.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The weekday encoding starts at 0 for Sunday and indexes its table directly, while months start
  // at 1 and need the subtraction. Fixed name tables keep the text English in any locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

RangeDecision decide_request_range(std::optional<std::string_view> range,
                                   std::optional<std::string_view> if_range, std::uint64_t size,
                                   std::string_view etag, std::string_view last_modified) {
  if (range && if_range) {
    std::string_view v = *if_range;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    const bool tag = !v.empty() && v.front() == '"';
    // A leading quote marks an entity tag, and anything else is compared as a date. A weak tag
    // starts with W/ and so lands in the date branch, where it is turned away explicitly. An empty
    // current tag or date matches nothing.
    const bool same = tag ? !etag.empty() && v == etag
                          : !v.starts_with("W/") && !last_modified.empty() && v == last_modified;
    if (!same) return {};
  }
  return decide_byte_range(range, size);
}

int write_ranged_file(http::Transport& transport, const http::HttpRequest& request,
                      http::HeaderList headers, int fd, std::uint64_t size, std::string_view etag,
                      std::string_view last_modified) {
  const RangeDecision range = decide_request_range(
      request.header("range"), request.header("if-range"), size, etag, last_modified);
  switch (range.kind) {
    case RangeDecision::kWhole:
      http::write_file_response(transport, 200, "", std::move(headers), fd, 0, size);
      return 200;
    case RangeDecision::kPartial:
      headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      // Both ends are inclusive, hence the one added: bytes 0 to 499 are 500 bytes.
      http::write_file_response(transport, 206, "", std::move(headers), fd, range.first,
                                range.last - range.first + 1);
      return 206;
    case RangeDecision::kUnsatisfiable:
      break;
  }
  headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
  http::write_response(transport, 416, "", std::move(headers), "");
  return 416;
}

}  // namespace kel::server
