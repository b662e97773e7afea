/*
 * Builds and recognises the names of file versions, where a time stamp sits between a file's stem
 * and its extension. version_name_parts settles both ends, shortening a long stem so that the full
 * name fits the platform limit. The parts given to stamp_of_version and version_name_pattern must
 * come from it too, or shortened names would not match. Stamps are fixed-width text, so they can
 * be checked and sliced by position.
 */
#include "backup/version_names.h"

#include <fmt/format.h>

#include <chrono>

#include "index_store/index_paths.h"
#include "platform/file_copy.h"
#include "shared/local_time.h"

namespace kel::backup {
namespace {

constexpr std::string_view kStampPattern = R"(_\d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2})";

}  // namespace

// Fields run from year to second and are zero-padded, so text order follows wall-clock order. Two
// calls within one second give the same stamp.
std::string local_version_stamp() {
  return format_local_time(std::chrono::system_clock::now(), "%Y.%m.%d_%H.%M.%S");
}

// Checks the shape only, not the ranges: "2024.99.99_99.99.99" passes.
bool is_version_stamp(std::string_view text) {
  // \d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2}
  constexpr std::string_view kShape = "dddd.dd.dd_dd.dd.dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// Slices by fixed offsets without checking, so the caller must first have passed the text through
// is_version_stamp. "2024.03.05_..." gives tm_year 124 and tm_mon 2, since tm counts years from
// 1900 and months from zero.
std::tm version_stamp_fields(std::string_view stamp) {
  auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  std::tm t{};
  t.tm_year = number(0, 4) - 1900;
  t.tm_mon = number(5, 2) - 1;
  t.tm_mday = number(8, 2);
  t.tm_hour = number(11, 2);
  t.tm_min = number(14, 2);
  t.tm_sec = number(17, 2);
  return t;
}

std::string_view utf8_prefix(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  // name[cut] is the first byte dropped. If it is a UTF-8 continuation byte, the cut would split a
  // character, so it moves back to that character's lead byte: "aé" is three bytes, and a limit of
  // 2 yields "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

const re2::RE2& version_stamp_regex() {
  static const re2::RE2 regex{std::string(kStampPattern)};
  return regex;
}

FileNameParts split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot does not begin an extension: ".profile" is all stem, while "a.tar.gz" splits
  // into "a.tar" and ".gz". Stem plus extension always gives back the name.
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  FileNameParts parts{std::string(name.substr(0, dot)), {}};
  const std::string_view extension = name.substr(dot + 1);
  parts.ext = "." + std::string(extension);
  return parts;
}

FileNameParts version_name_parts(std::string_view name) {
  FileNameParts parts = split_file_name(name);
  if (parts.stem.size() + 1 + kVersionStampBytes + parts.ext.size() <= platform::kMaxNameBytes)
    return parts;
  // "~" and eight hex digits tell apart long names that share their first bytes.
  const std::string mark = "~" + index_store::blake3_hex(parts.stem).substr(0, 8);
  constexpr std::size_t kLeastStem = 16;
  // This test must precede the subtraction below, which is unsigned and would wrap around if the
  // extension took up all the space.
  if (1 + kVersionStampBytes + parts.ext.size() + mark.size() + kLeastStem >
      platform::kMaxNameBytes)
    parts = {std::string(name), {}};  // an extension that leaves no room is part of the stem
  const std::size_t room =
      platform::kMaxNameBytes - 1 - kVersionStampBytes - parts.ext.size() - mark.size();
  parts.stem = std::string(utf8_prefix(parts.stem, room)) + mark;
  return parts;
}

std::string version_file_name(std::string_view name, std::string_view stamp) {
  const FileNameParts parts = version_name_parts(name);
  return parts.stem + "_" + std::string(stamp) + parts.ext;
}

std::string_view stamp_of_version(std::string_view version, const FileNameParts& parts) {
  // With the exact length settled first, stem and extension cannot overlap in the checks that
  // follow, and the slice stays in bounds. The result is a view into version and lives only as
  // long as that text; empty means no match.
  if (version.size() != parts.stem.size() + 1 + kVersionStampBytes + parts.ext.size()) return {};
  if (!version.starts_with(parts.stem) || !version.ends_with(parts.ext)) return {};
  if (version[parts.stem.size()] != '_') return {};
  const std::string_view stamp = version.substr(parts.stem.size() + 1, kVersionStampBytes);
  return is_version_stamp(stamp) ? stamp : std::string_view();
}

std::string next_version_stamp(std::string_view stamp) {
  if (!is_version_stamp(stamp)) return {};
  std::tm t = version_stamp_fields(stamp);
  // Seconds may reach 60 here; timegm carries the overflow, so "2024.12.31_23.59.59" becomes
  // "2025.01.01_00.00.00".
  t.tm_sec += 1;
  // The stamp is a wall-clock text: carried as calendar arithmetic, free of any time zone.
  const std::time_t later = timegm(&t);
  std::tm out{};
  if (later == static_cast<std::time_t>(-1) || gmtime_r(&later, &out) == nullptr) return {};
  return fmt::format("{:04}.{:02}.{:02}_{:02}.{:02}.{:02}", out.tm_year + 1900, out.tm_mon + 1,
                     out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
}

std::string version_name_pattern(const FileNameParts& parts) {
  // Quoting keeps the dots and brackets of a file name literal, and the anchors stop a longer name
  // that merely contains this one from matching.
  return "^" + re2::RE2::QuoteMeta(parts.stem) + std::string(kStampPattern) +
         re2::RE2::QuoteMeta(parts.ext) + "$";
}

}  // namespace kel::backup
