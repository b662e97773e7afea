/*
 * Turns a Range value and a file size into the bytes to send, testing unit, empty file, list,
 * suffix and then start and end. The other two functions hash a file's path, size and time into a
 * tag and write a download's name for a header. They share no state and never touch the file.
 */
#include "rest_api/byte_range.h"

#include <fmt/format.h>

#include "shared/utf8.h"

namespace kel::rest {
namespace {

// An unsigned decimal with an optional "+"; nothing for anything else or an overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, as unsigned overflow wraps silently: after 1844674407370955161 a
    // digit 5 still fits, giving UINT64_MAX, and a 6 is refused.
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
  // Must precede the results below, which use size - 1; standing before the comma test, it refuses
  // a list on an empty file too.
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
    // With size 1000, "-200" gives 800..999, and "-5000" is cut to 0..999.
    return {RangeDecision::kPartial, *suffix >= size ? 0 : size - *suffix, size - 1};
  }
  auto first = parse_number(left);
  if (!first || *first >= size) return kRefused;
  if (right.empty()) return {RangeDecision::kPartial, *first, size - 1};
  auto last = parse_number(right);
  // An end beyond the file is refused, not shortened: with size 1000, "0-999" is served and
  // "0-1000" is not.
  if (!last || *last < *first || *last >= size) return kRefused;
  return {RangeDecision::kPartial, *first, *last};
}

std::string entity_tag(std::string_view path, std::uint64_t size, std::int64_t mtime_sec,
                       std::int64_t mtime_nsec) {
  std::string text = fmt::format("{}|{}|{}.{:09}", path, size, mtime_sec, mtime_nsec);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    // XOR before multiplying is what makes this FNV-1a; the product wraps modulo 2^64.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("\"{:016x}\"", hash);
}

std::string attachment_disposition(std::string_view file_name) {
  std::string ascii;
  for (unsigned char c : file_name) {
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    ascii += plain ? static_cast<char>(c) : '_';
  }
  std::string encoded;
  for (unsigned char c : to_valid_utf8(file_name)) {
    bool attr_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) !=
                         std::string_view::npos;
    if (attr_char)
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

}  // namespace kel::rest
