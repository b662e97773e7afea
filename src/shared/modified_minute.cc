/*
 * Brings Windows file times and Unix seconds to whole minutes. Both ways refuse a time before 1970
 * first, so the unsigned result cannot wrap.
 */
#include "shared/modified_minute.h"

#include "platform/fs.h"

namespace kel {
namespace {

// 1970-01-01 00:00:00 UTC as a Windows file time.
constexpr std::int64_t kUnixEpochFiletime = 116'444'736'000'000'000;
constexpr std::int64_t kFiletimePerMinute = 600'000'000;

}  // namespace

std::optional<ModifiedMinute> filetime_to_minutes(std::uint32_t low, std::uint32_t high) {
  // A set top bit in `high` makes the value negative, so the check below refuses it too.
  auto v = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  if (v < kUnixEpochFiletime) return std::nullopt;
  return static_cast<ModifiedMinute>((v - kUnixEpochFiletime) / kFiletimePerMinute);
}

std::optional<ModifiedMinute> file_modified_minute(const std::filesystem::path& path) {
  std::optional<std::int64_t> seconds = platform::file_mtime_seconds(path);
  if (!seconds || *seconds < 0) return std::nullopt;
  return static_cast<ModifiedMinute>(*seconds / 60);
}

ModifiedMinute modified_minute_or_zero(const std::filesystem::path& path) {
  return file_modified_minute(path).value_or(0);
}

}  // namespace kel
