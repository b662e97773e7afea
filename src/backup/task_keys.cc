/*
 * Turns paths into the "/"-joined keys that index a folder snapshot, takes such keys apart again,
 * and compares and prints file times. relative_key and split_rel_key work in opposite directions
 * on the same key form, and same_modified_time helps the comparison step decide which files need
 * copying. Nothing is kept between calls. finish_scan_snapshot has to run once the last entry is
 * in, because an entry added later would be in no child list.
 */
#include "backup/task_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/folder_handle.h"
#include "shared/exclusion_match.h"
#include "shared/local_time.h"
#include "shared/utf8.h"

namespace kel::backup {
namespace {

// Dropping empty, "/" and "." parts makes "/data", "/data/" and "/data/." compare alike; ".." is
// kept and not resolved.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string text = part.string();
    if (text.empty() || text == "/" || text == ".") continue;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

std::string relative_key(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  // The size test must come first, since std::equal reads as many path parts as the root has.
  // Whole components are compared, so "/data/ab" is not below "/data/a".
  const bool below = path_parts.size() >= root_parts.size() &&
                     std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
  std::string key;
  for (size_t i = below ? root_parts.size() : 0; i < path_parts.size(); ++i) {
    if (!key.empty()) key += '/';
    key += to_valid_utf8(path_parts[i]);
  }
  return key;
}

std::vector<std::string> split_rel_key(std::string_view key) {
  std::vector<std::string> out;
  // Without this test the root key, which has no "/", would come back as a folder name.
  if (is_root_files_key(key)) return out;
  size_t start = 0;
  // After a trailing "/" start equals the size; that pass finds an empty piece, drops it and ends
  // the loop.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) out.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::filesystem::path rel_key_to_path(std::string_view key) {
  std::filesystem::path out;
  for (auto& piece : split_rel_key(key)) out /= piece;
  return out;
}

bool is_root_files_key(std::string_view key) { return key == kRootFilesKey; }

std::string parent_folder_text(std::string_view key) {
  const size_t cut = key.rfind('/');
  if (cut == std::string_view::npos) return {};
  return std::string(key.substr(0, cut));
}

std::string format_minute_local(std::int64_t minute) {
  // system_clock counts nanoseconds: keep the minute within what it can hold.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 60 / 1000000000;
  // The limit is 153722867 minutes either way; it is tested before the conversion, which would
  // overflow beyond it.
  if (minute > kLimit || minute < -kLimit) return "-";
  const auto moment = std::chrono::system_clock::time_point(std::chrono::minutes(minute));
  std::string text = format_local_time(moment, "%Y-%m-%d %H:%M");
  return text.empty() ? "-" : text;
}

// Plain division would round -61 up to -1; this gives -((61 + 59) / 60) = -2.
std::int64_t minute_of_seconds(std::int64_t seconds) {
  // Floor division: a time before 1970 belongs to the minute that begins before it.
  return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
}

bool same_modified_time(std::int64_t source_sec, std::uint32_t source_nsec,
                        std::int64_t destination_sec, std::uint32_t destination_nsec,
                        std::int64_t step_ns) {
  if (source_sec == destination_sec && source_nsec == destination_nsec) return true;
  // The source's time cut down to a multiple of `step` (floored, as file systems store it).
  auto cut_matches = [&](std::int64_t step) {
    // A step of 0 would divide by zero, and a step of 1 cuts nothing off, which the equality test
    // already covered.
    if (step <= 1) return false;
    constexpr std::int64_t kBillion = 1'000'000'000;
    if (step < kBillion) {
      return source_sec == destination_sec &&
             static_cast<std::int64_t>(source_nsec) / step * step == destination_nsec;
    }
    const std::int64_t seconds = step / kBillion;
    // With a 2-second step, 7 becomes 6 and -3 becomes -((3 + 1) / 2) * 2 = -4.
    const std::int64_t floored =
        source_sec >= 0 ? source_sec / seconds * seconds
                        : -((-source_sec + seconds - 1) / seconds) * seconds;
    return destination_nsec == 0 && floored == destination_sec;
  };
  if (cut_matches(step_ns) || cut_matches(1'000'000'000)) return true;
  // A known step rules out guessing: trying others could take a real edit for rounding.
  if (step_ns != 0) return false;
  for (std::int64_t step : {100, 1'000, 1'000'000, 10'000'000, 2'000'000'000})
    if (cut_matches(step)) return true;
  return false;
}

std::optional<std::string> file_change_signature(const std::filesystem::path& path) {
  auto st = platform::stat_path(path);
  if (!st) return std::nullopt;
  return std::to_string(st->size) + "_" + std::to_string(minute_of_seconds(st->modified_sec));
}

void finish_scan_snapshot(FolderMap& snapshot) {
  for (auto& [key, meta] : snapshot) meta.childFolders.clear();
  for (const auto& [key, meta] : snapshot) {
    // The root entry ends up in its own list, so a recursive walk over childFolders must skip it.
    std::string parent = is_root_files_key(key) ? std::string() : parent_folder_text(key);
    if (parent.empty()) parent = std::string(kRootFilesKey);
    // find rather than [] keeps a parent without an entry, such as an excluded folder, from being
    // added during the loop.
    auto it = snapshot.find(parent);
    if (it != snapshot.end()) it->second.childFolders.push_back(key);
  }
  for (auto& [key, meta] : snapshot) {
    auto& list = meta.childFolders;
    if (list.size() < 2) continue;
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    // Each key is lowered once, not per comparison; k is emptied only inside emplace_back, after
    // exclusion_lower has read it.
    for (auto& k : list) keyed.emplace_back(exclusion_lower(k), std::move(k));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
  }
}

// The match is exact, so a group's "MIXED" status is neither new nor updated.
bool is_status_new(std::string_view status) { return status == "NEW"; }
bool is_status_updated(std::string_view status) { return status == "UPDATED"; }

std::string megabytes_text(std::uint64_t bytes) {
  // The cast keeps the fraction: 524288 gives "0.50", where integer division would give 0.
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace kel::backup
