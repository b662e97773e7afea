#include "backup/copy_with_versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include "backup/copy_failure.h"
#include "index_store/index_paths.h"
#include "platform/folder_beneath.h"
#include "shared/app_params.h"
#include "shared/local_time.h"
#include "shared/run_state.h"

namespace kel::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStampPattern = R"(_\d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2})";
constexpr double kMaxPacingSeconds = 2.0;

std::string local_version_stamp() {
  return format_local_time(std::chrono::system_clock::now(), "%Y.%m.%d_%H.%M.%S");
}

unsigned configured_active_user_copy_percent() {
  return app_params().backup.active_user_copy_percent;
}

// Cuts `name` to at most `max_bytes` without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

constexpr std::string_view kTempSuffix = ".kelvorant.tmp";
constexpr std::size_t kStampBytes = 19;  // "2024.03.07_14.05.09"
constexpr int kVersionNameTries = 64;

std::string own_temp_marker() { return fmt::format(".{:08x}-", backup_temp_token()); }

// A hidden name beside `name` that no scan picks up (it ends in ".tmp") and that still fits the
// file system's name limit when `name` is close to it.
std::string temp_name_for(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string tail =
      fmt::format(".{:08x}-{}{}", backup_temp_token(), counter.fetch_add(1), kTempSuffix);
  const std::size_t room = platform::kMaxNameBytes - 1 - tail.size();
  return "." + std::string(utf8_prefix(name, room)) + tail;
}

std::string error_text(std::error_code ec) { return os_error_text(ec); }

bool is_stamp(std::string_view text) {
  // \d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2}
  constexpr std::string_view kShape = "dddd.dd.dd_dd.dd.dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// Opens the folder holding `file`, reached from `root` by name without following links.
std::error_code open_parent(const fs::path& root, const fs::path& file, bool create,
                            platform::OpenFolder& out) {
  const fs::path parent = file.parent_path();
  if (root.empty()) {
    if (create && !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return ec;
    }
    return platform::open_folder_beneath(parent, {}, false, out);
  }
  auto names = platform::names_below(root, parent);
  if (!names) return std::make_error_code(std::errc::invalid_argument);
  return platform::open_folder_beneath(root, *names, create, out);
}

std::string folder_error_text(std::error_code ec, std::string_view side) {
  if (ec == std::errc::too_many_symbolic_link_levels)
    return fmt::format("A symbolic link stands in the {} path and is not followed ({})", side,
                       error_text(ec));
  return error_text(ec);
}

std::string copy_error_text(const platform::FileCopyOutcome& copied) {
  switch (copied.problem) {
    case platform::CopyProblem::source_changed:
      return std::string(kChangedDuringCopy);
    case platform::CopyProblem::times_not_set:
      return "The destination refused the file's modification time: " + error_text(copied.error);
    case platform::CopyProblem::source_not_regular:
      return "Source is not a regular file (a link, folder or special file); not copied (" +
             error_text(copied.error) + ")";
    case platform::CopyProblem::none:
      break;
  }
  return error_text(copied.error);
}

// Copies into a fresh temporary name in `target_dir`; a name already taken (a crashed run's
// leftover, say) just moves on to the next one. A source that changed during the copy is copied
// once more.
platform::FileCopyOutcome copy_to_temp(const platform::OpenFolder& source_dir,
                                       const std::string& source_name,
                                       const platform::OpenFolder& target_dir,
                                       const std::string& target_name, bool sync,
                                       const CopyEnvironment& env, std::string& temp) {
  platform::FileCopyOptions options;
  options.sync = sync;
  options.on_chunk = env.on_chunk;
  options.require_times = true;
  platform::FileCopyOutcome outcome;
  int changed = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = temp_name_for(target_name);
    outcome = platform::copy_to_new_file_at(source_dir, source_name, target_dir, temp, options);
    if (outcome.problem == platform::CopyProblem::source_changed && ++changed < 2) continue;
    if (outcome.error != std::errc::file_exists) break;
  }
  return outcome;
}

// Copies a file that has no predecessor straight to its name by way of an unnamed file: nothing
// to protect, so no temporary name and no rename. Nothing copied and `unnamed_unsupported` set
// where the file system has no unnamed files. A source that changed during the copy is copied
// once more.
platform::FileCopyOutcome copy_to_new_name(const platform::OpenFolder& source_dir,
                                           const std::string& source_name,
                                           const platform::OpenFolder& target_dir,
                                           const std::string& target_name,
                                           const CopyEnvironment& env) {
  platform::FileCopyOptions options;
  options.on_chunk = env.on_chunk;
  options.require_times = true;
  platform::FileCopyOutcome outcome;
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcome = platform::copy_to_named_new_file_at(source_dir, source_name, target_dir, target_name,
                                                  options);
    if (outcome.problem != platform::CopyProblem::source_changed) break;
  }
  return outcome;
}

bool wall_time_repeats(std::string_view stamp);

// Whether the local wall-clock time of `stamp` happened twice: the hour that repeats when the
// clocks go back. Such a stamp alone does not tell which of the two moments made it. Answers are
// kept by the minute: the system's conversion reads the time zone file each time it is asked.
bool in_repeated_hour(std::string_view stamp) {
  if (!is_stamp(stamp)) return false;
  static std::mutex mu;
  static std::unordered_map<std::string, bool> known;
  const std::string minute(stamp.substr(0, 16));
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(minute); it != known.end()) return it->second;
  }
  const bool repeats = wall_time_repeats(stamp);
  std::lock_guard lock(mu);
  if (known.size() >= 4096) known.clear();
  known.emplace(minute, repeats);
  return repeats;
}

// The fields of a "YYYY.MM.DD_HH.MM.SS" version stamp, with no time zone applied.
std::tm stamp_fields(std::string_view stamp) {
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

bool wall_time_repeats(std::string_view stamp) {
  const std::tm wall = stamp_fields(stamp);
  auto moment_as = [&](int dst) -> std::optional<std::time_t> {
    std::tm t = wall;
    t.tm_isdst = dst;
    const std::time_t at = std::mktime(&t);
    std::tm back{};
    if (at == static_cast<std::time_t>(-1) || localtime_r(&at, &back) == nullptr)
      return std::nullopt;
    // Only a reading that lands on the same wall clock counts.
    if (back.tm_hour != wall.tm_hour || back.tm_min != wall.tm_min || back.tm_mday != wall.tm_mday)
      return std::nullopt;
    return at;
  };
  const auto standard = moment_as(0);
  const auto summer = moment_as(1);
  return standard && summer && *standard != *summer;
}

// The wall-clock text of `stamp` as seconds, free of any time zone: for distances between stamps.
std::int64_t stamp_wall_seconds(std::string_view stamp) {
  std::tm t = stamp_fields(stamp);
  return static_cast<std::int64_t>(timegm(&t));
}

// How far a version may seem to be made after the one measured against before it counts as made
// while the clock ran ahead. A name clash moves a stamp on by a second per taken name (at most
// kVersionNameTries), which must not count.
constexpr std::int64_t kAheadSeconds = 300;

// One version file as pruning orders it.
struct MadeVersion {
  std::string stamp;
  std::string name;
  bool ambiguous = false;   // its stamp lies in a repeated hour
  std::int64_t changed_sec = 0;  // the file's change time (read only for ambiguous stamps)
  std::uint32_t changed_nsec = 0;
};

// Whether `a` was made after `b`, as far as their stamps and change times tell: the stamps' order,
// except within one repeated hour, where the change time (kept by the file system, in universal
// time) tells the first pass of the hour from the second.
bool made_after(const MadeVersion& a, const MadeVersion& b) {
  if (a.ambiguous && b.ambiguous && a.stamp.compare(0, 13, b.stamp, 0, 13) == 0) {
    if (a.changed_sec != b.changed_sec) return a.changed_sec > b.changed_sec;
    if (a.changed_nsec != b.changed_nsec) return a.changed_nsec > b.changed_nsec;
  }
  return a.stamp > b.stamp;
}

// Whether `v` claims to be made well after `reference`: the clock ran ahead when it was made.
bool made_ahead_of(const MadeVersion& v, const MadeVersion& reference) {
  if (v.ambiguous && reference.ambiguous && v.stamp.compare(0, 13, reference.stamp, 0, 13) == 0)
    return v.changed_sec - reference.changed_sec > kAheadSeconds;
  return stamp_wall_seconds(v.stamp) - stamp_wall_seconds(reference.stamp) > kAheadSeconds;
}

MadeVersion made_version(const platform::OpenFolder& folder, std::string stamp, std::string name) {
  MadeVersion v{std::move(stamp), std::move(name)};
  v.ambiguous = in_repeated_hour(v.stamp);
  if (v.ambiguous) {
    if (auto info = platform::entry_info_at(folder, v.name)) {
      v.changed_sec = info->changed_sec;
      v.changed_nsec = info->changed_nsec;
    }
  }
  return v;
}

// The version a prune measures the others against: the one this replacement just made, else
// "now" (a prune of versions left over by an earlier run).
MadeVersion reference_version(const platform::OpenFolder& folder, std::string_view added) {
  if (!added.empty()) {
    for (std::size_t at = added.find('_'); at != std::string_view::npos;
         at = added.find('_', at + 1)) {
      if (added.size() >= at + 1 + kStampBytes && is_stamp(added.substr(at + 1, kStampBytes)))
        return made_version(folder, std::string(added.substr(at + 1, kStampBytes)),
                            std::string(added));
    }
  }
  MadeVersion now{local_version_stamp(), {}};
  now.ambiguous = in_repeated_hour(now.stamp);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  now.changed_sec = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  now.changed_nsec = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
  return now;
}

// Deletes the version files `versions` (stamp, name) beyond the max_ver - 1 made last. The
// version `added` (this replacement's own, when it made one) always stays; the others are ordered
// by when they were made, as their stamps and change times tell, never by their modification time
// (a restored old file has an old time but is the newest version). A version that claims to be
// made well after `added` (or after now) was made while the clock ran ahead: it is older than
// every version made since the clock was put right, and goes first. Returns the names it deleted through
// `deleted`; a name already gone counts as deleted when `missing_is_gone`.
Status delete_old_versions(const platform::OpenFolder& folder,
                           std::vector<std::pair<std::string, std::string>> versions,
                           std::uint32_t max_ver, std::string_view added, bool missing_is_gone,
                           std::vector<std::string>* deleted) {
  const std::size_t keep = max_ver > 1 ? max_ver - 1 : 0;
  if (versions.size() <= keep) return ok_status();
  const MadeVersion reference = reference_version(folder, added);
  std::vector<MadeVersion> made;
  made.reserve(versions.size());
  std::size_t kept_first = 0;  // `added` itself, placed in front
  for (auto& [stamp, name] : versions) {
    if (!added.empty() && name == added) {
      kept_first = 1;
      continue;
    }
    made.push_back(made_version(folder, std::move(stamp), std::move(name)));
  }
  std::vector<char> ahead(made.size());
  for (std::size_t i = 0; i < made.size(); ++i) ahead[i] = made_ahead_of(made[i], reference) ? 1 : 0;
  std::vector<std::size_t> order(made.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (ahead[a] != ahead[b]) return ahead[b] != 0;
    return made_after(made[a], made[b]);
  });
  const std::size_t keep_others = keep > kept_first ? keep - kept_first : 0;
  for (std::size_t k = keep_others; k < order.size(); ++k) {
    const std::string& name = made[order[k]].name;
    auto ec = platform::remove_file_at(folder, name);
    if (ec && !(missing_is_gone && ec == std::errc::no_such_file_or_directory))
      return make_error(error_text(ec));
    if (deleted != nullptr) deleted->push_back(name);
  }
  return ok_status();
}

Status prune_versions(const platform::OpenFolder& folder, const FileNameParts& parts,
                      std::uint32_t max_ver, std::string_view added) {
  std::vector<platform::DirEntry> entries;
  if (auto err = platform::list_open_folder(folder, entries, false)) return make_error(*err);
  std::vector<std::pair<std::string, std::string>> versions;  // stamp, name
  for (auto& entry : entries) {
    if (entry.kind != platform::EntryKind::file) continue;
    const std::string_view stamp = stamp_of_version(entry.name, parts);
    if (!stamp.empty()) versions.emplace_back(std::string(stamp), std::move(entry.name));
  }
  return delete_old_versions(folder, std::move(versions), max_ver, added, false, nullptr);
}

// The shelf's key of a version name: its stem and ext with the stamp taken out, for every place
// a stamp could stand (a stem may itself hold a stamp-like run).
template <typename Visit>
void for_each_version_key(std::string_view name, Visit&& visit) {
  for (std::size_t at = name.find('_'); at != std::string_view::npos; at = name.find('_', at + 1)) {
    if (name.size() < at + 1 + kStampBytes) break;
    if (!is_stamp(name.substr(at + 1, kStampBytes))) continue;
    std::string key(name.substr(0, at));
    key.push_back('\0');
    key.append(name.substr(at + 1 + kStampBytes));
    visit(std::move(key));
  }
}

std::string version_key(const FileNameParts& parts) {
  std::string key = parts.stem;
  key.push_back('\0');
  key += parts.ext;
  return key;
}

// Whether the checked copy `temp` holds what `name` holds already: then it takes the old file's
// place without a version, which would be the same content twice.
bool holds_same_content(const platform::OpenFolder& dir, const std::string& name,
                        const std::string& temp) {
  return platform::same_file_content(dir, name, temp).value_or(false);
}

// Puts the old file `name` aside under a free version name and the copy `temp` in its place.
// With hard links the old file gets its second name first and the copy is renamed over it, so
// `name` never stands empty; without them the old file is renamed away first.
Status replace_keeping_version(const platform::OpenFolder& dir, const std::string& name,
                               const std::string& temp, std::string stamp,
                               std::string& version) {
  bool linked = false;
  std::error_code ec;
  for (int attempt = 0; attempt < kVersionNameTries; ++attempt) {
    version = version_file_name(name, stamp);
    ec = platform::hard_link_at(dir, name, version);
    if (!ec) {
      linked = true;
      break;
    }
    if (ec != std::errc::file_exists) {
      // No hard links here (FAT, some network mounts): rename, never over an existing version.
      ec = platform::rename_at(dir, name, version, false);
      if (!ec) break;
    }
    if (ec != std::errc::file_exists) return make_error(error_text(ec));
    stamp = next_version_stamp(stamp);
    if (stamp.empty()) break;
  }
  if (ec) return make_error(error_text(ec));
  if (auto rename_ec = platform::rename_at(dir, temp, name, linked)) {
    if (linked) {
      platform::remove_file_at(dir, version);
    } else {
      platform::rename_at(dir, version, name, false);
    }
    return make_error(error_text(rename_ec));
  }
  return ok_status();
}

}  // namespace

struct VersionShelf::Folder {
  std::mutex mu;
  bool listed = false;
  // Version names by the stem and ext they belong to.
  std::unordered_map<std::string, std::vector<std::string>> versions;

  void add(const std::string& name) {
    for_each_version_key(name, [&](std::string key) {
      auto& names = versions[key];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    });
  }
  void drop(const std::string& name) {
    for_each_version_key(name, [&](std::string key) {
      auto it = versions.find(key);
      if (it == versions.end()) return;
      std::erase(it->second, name);
      if (it->second.empty()) versions.erase(it);
    });
  }
};

VersionShelf::VersionShelf() = default;
VersionShelf::~VersionShelf() = default;

Status VersionShelf::prune(const platform::OpenFolder& folder, const std::string& folder_key,
                           const FileNameParts& parts, std::uint32_t max_ver,
                           std::string_view added) {
  Folder* shelf = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = folders_[folder_key];
    if (!slot) slot = std::make_unique<Folder>();
    shelf = slot.get();
  }
  std::lock_guard lock(shelf->mu);
  Status leftovers = ok_status();
  if (!shelf->listed) {
    std::vector<platform::DirEntry> entries;
    if (auto err = platform::list_open_folder(folder, entries, false)) return make_error(*err);
    std::unordered_set<std::string> files;
    for (const auto& entry : entries) {
      if (entry.kind != platform::EntryKind::file) continue;
      shelf->add(entry.name);
      files.insert(entry.name);
    }
    shelf->listed = true;
    // Versions an interrupted run made and could not prune: the files of this folder that have
    // more than their share lose the oldest now, not only when they change again.
    const std::string own_key = version_key(parts);
    std::vector<std::string> keys;
    for (const auto& [key, names] : shelf->versions) {
      if (max_ver < 2 || key == own_key || names.size() < max_ver) continue;
      const std::size_t cut = key.find('\0');
      std::string base = key.substr(0, cut) + key.substr(cut + 1);
      if (files.contains(base) && version_key(version_name_parts(base)) == key)
        keys.push_back(key);
    }
    for (const auto& key : keys) {
      const std::size_t cut = key.find('\0');
      const FileNameParts other{key.substr(0, cut), key.substr(cut + 1)};
      std::vector<std::pair<std::string, std::string>> versions;
      for (const auto& name : shelf->versions[key]) {
        const std::string_view stamp = stamp_of_version(name, other);
        if (!stamp.empty()) versions.emplace_back(std::string(stamp), name);
      }
      std::vector<std::string> deleted;
      Status status = delete_old_versions(folder, std::move(versions), max_ver, {}, true, &deleted);
      for (const auto& name : deleted) shelf->drop(name);
      if (!status && leftovers) leftovers = status;
    }
  }
  if (!added.empty()) shelf->add(std::string(added));
  std::vector<std::pair<std::string, std::string>> versions;  // stamp, name
  if (auto it = shelf->versions.find(version_key(parts)); it != shelf->versions.end()) {
    for (const auto& name : it->second) {
      const std::string_view stamp = stamp_of_version(name, parts);
      if (!stamp.empty()) versions.emplace_back(std::string(stamp), name);
    }
  }
  std::vector<std::string> deleted;
  Status status = delete_old_versions(folder, std::move(versions), max_ver, added, true, &deleted);
  for (const auto& name : deleted) shelf->drop(name);
  if (!status) return status;
  return leftovers;
}

std::error_code DurabilityGate::sync(const platform::OpenFolder& folder) {
  std::unique_lock lock(mu_);
  // Everything this thread wrote precedes its ticket, so a flush begun after the ticket was
  // taken covers it.
  const std::uint64_t ticket = ++requested_;
  while (completed_ < ticket) {
    if (running_) {
      done_.wait(lock);
      continue;
    }
    running_ = true;
    const std::uint64_t first = completed_ + 1;
    const std::uint64_t covered = requested_;
    lock.unlock();
    const std::error_code ec = platform::sync_file_system(folder);
    lock.lock();
    if (ec) failed_.push_back(FailedRound{first, covered, ec});
    completed_ = covered;
    running_ = false;
    done_.notify_all();
  }
  for (const auto& round : failed_)
    if (ticket >= round.first && ticket <= round.last) return round.error;
  return {};
}

void VersionShelf::note_created(const std::string& folder_key, const std::string& name) {
  bool looks_like_version = false;
  for_each_version_key(name, [&](std::string) { looks_like_version = true; });
  if (!looks_like_version) return;
  Folder* shelf = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = folders_.find(folder_key);
    if (it == folders_.end()) return;  // its first prune lists the folder, this file with it
    shelf = it->second.get();
  }
  std::lock_guard lock(shelf->mu);
  if (shelf->listed) shelf->add(name);
}

void push_copy_job(std::vector<BackupCopyJob>& list, BackupCopyJob job) {
  list.push_back(std::move(job));
}

bool exceeds_path_limit(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= platform::kMaxPathBytes) return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > platform::kMaxNameBytes) return true;
    start = end + 1;
  }
  return false;
}

const re2::RE2& version_stamp_regex() {
  static const re2::RE2 regex{std::string(kStampPattern)};
  return regex;
}

FileNameParts split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  FileNameParts parts{std::string(name.substr(0, dot)), {}};
  const std::string_view extension = name.substr(dot + 1);
  parts.ext = "." + std::string(extension);
  return parts;
}

FileNameParts version_name_parts(std::string_view name) {
  FileNameParts parts = split_file_name(name);
  if (parts.stem.size() + 1 + kStampBytes + parts.ext.size() <= platform::kMaxNameBytes)
    return parts;
  // "~" and eight hex digits tell apart long names that share their first bytes.
  const std::string mark = "~" + index_store::blake3_hex(parts.stem).substr(0, 8);
  constexpr std::size_t kLeastStem = 16;
  if (1 + kStampBytes + parts.ext.size() + mark.size() + kLeastStem > platform::kMaxNameBytes)
    parts = {std::string(name), {}};  // an extension that leaves no room is part of the stem
  const std::size_t room = platform::kMaxNameBytes - 1 - kStampBytes - parts.ext.size() -
                           mark.size();
  parts.stem = std::string(utf8_prefix(parts.stem, room)) + mark;
  return parts;
}

std::string version_file_name(std::string_view name, std::string_view stamp) {
  const FileNameParts parts = version_name_parts(name);
  return parts.stem + "_" + std::string(stamp) + parts.ext;
}

std::string_view stamp_of_version(std::string_view version, const FileNameParts& parts) {
  if (version.size() != parts.stem.size() + 1 + kStampBytes + parts.ext.size()) return {};
  if (!version.starts_with(parts.stem) || !version.ends_with(parts.ext)) return {};
  if (version[parts.stem.size()] != '_') return {};
  const std::string_view stamp = version.substr(parts.stem.size() + 1, kStampBytes);
  return is_stamp(stamp) ? stamp : std::string_view();
}

std::string next_version_stamp(std::string_view stamp) {
  if (!is_stamp(stamp)) return {};
  std::tm t = stamp_fields(stamp);
  t.tm_sec += 1;
  // The stamp is a wall-clock text: carried as calendar arithmetic, free of any time zone.
  const std::time_t later = timegm(&t);
  std::tm out{};
  if (later == static_cast<std::time_t>(-1) || gmtime_r(&later, &out) == nullptr) return {};
  return fmt::format("{:04}.{:02}.{:02}_{:02}.{:02}.{:02}", out.tm_year + 1900, out.tm_mon + 1,
                     out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
}

std::uint32_t backup_temp_token() {
  static const std::uint32_t token = std::random_device{}();
  return token;
}

bool is_foreign_backup_temp(std::string_view name) {
  return name.size() > kTempSuffix.size() + 1 && name.front() == '.' &&
         name.ends_with(kTempSuffix) && name.find(own_temp_marker()) == std::string_view::npos;
}

std::size_t remove_stale_temp_files(const fs::path& destination_root, const fs::path& folder) {
  platform::OpenFolder dir;
  auto names = platform::names_below(destination_root, folder);
  if (!names || platform::open_folder_beneath(destination_root, *names, false, dir)) return 0;
  std::vector<platform::DirEntry> entries;
  if (platform::list_open_folder(dir, entries, false)) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    if (entry.kind != platform::EntryKind::file || !is_foreign_backup_temp(entry.name)) continue;
    if (!platform::remove_file_at(dir, entry.name)) ++removed;
  }
  return removed;
}

std::string version_name_pattern(const FileNameParts& parts) {
  return "^" + re2::RE2::QuoteMeta(parts.stem) + std::string(kStampPattern) +
         re2::RE2::QuoteMeta(parts.ext) + "$";
}

double copy_pacing_delay(double copy_seconds, bool user_active, unsigned percent) {
  if (!user_active || percent > 99) return 0;
  const double share = percent >= 11 ? percent : 10;
  const double delay = copy_seconds * (100.0 / share - 1.0);
  if (!(delay > 0)) return 0;
  return std::min(delay, kMaxPacingSeconds);
}

std::optional<std::string> open_job_folder(const BackupCopyJob& job, bool destination,
                                           platform::OpenFolder& out,
                                           const platform::OpenFolder* root_folder,
                                           bool absent) {
  const fs::path& root = destination ? job.destination_root : job.source_root;
  const fs::path& file = destination ? job.destination : job.source;
  std::error_code ec;
  if (root_folder != nullptr && !root.empty()) {
    auto names = platform::names_below(root, file.parent_path());
    if (!names) {
      ec = std::make_error_code(std::errc::invalid_argument);
    } else if (destination && absent) {
      ec = platform::make_folder_beneath(*root_folder, *names, out);
    } else {
      ec = platform::open_folder_beneath(*root_folder, *names, destination, out);
    }
  } else {
    ec = open_parent(root, file, destination, out);
  }
  if (!ec) return std::nullopt;
  return folder_error_text(ec, destination ? "destination" : "source");
}

Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters) {
  return copy_file_with_versions(job, max_ver, counters, CopyEnvironment{});
}

Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters, const CopyEnvironment& env) {
  const fs::path& target = job.destination;
  const std::string name = target.filename().string();
  const std::string source_name = job.source.filename().string();
  if (!target.has_parent_path()) return make_error("Target file has no parent");
  if (name.empty() || source_name.empty()) return make_error("Invalid target file name");

  platform::OpenFolder own_source_dir;
  if (env.source_folder == nullptr) {
    if (auto ec = open_parent(job.source_root, job.source, false, own_source_dir))
      return make_error(folder_error_text(ec, "source"));
  }
  const platform::OpenFolder& source_dir =
      env.source_folder != nullptr ? *env.source_folder : own_source_dir;
  platform::OpenFolder own_dir;
  if (env.destination_folder == nullptr) {
    if (auto ec = open_parent(job.destination_root, target, true, own_dir))
      return make_error(folder_error_text(ec, "destination"));
  }
  const platform::OpenFolder& dir = env.destination_folder != nullptr ? *env.destination_folder
                                                                      : own_dir;

  const auto existing = env.destination_entry != nullptr && env.destination_folder != nullptr
                            ? *env.destination_entry
                            : platform::entry_info_at(dir, name);
  const bool existed = existing.has_value();
  // Putting a folder aside as a "version" would move a whole tree out of the user's way.
  if (existed && existing->kind == platform::EntryKind::folder) {
    return make_error(error_text(std::make_error_code(std::errc::is_a_directory)));
  }
  if (existed && existing->kind != platform::EntryKind::file) {
    return make_error(
        "A symbolic link or special file stands at the destination; it is left as it is");
  }
  if (existed && max_ver > 1) ++counters.version_created_count;

  std::string temp;
  const auto started = std::chrono::steady_clock::now();
  // Only a replacement needs the data on the device before the rename: a crash must not swap a
  // good old file for an empty new one. A new file lost to a crash is copied again next run.
  // A deferred replacement is flushed with its batch.
  const bool deferred = existed && env.pending != nullptr && env.destination_folder != nullptr;
  const bool shared_flush = existed && env.durability != nullptr && !deferred;
  platform::FileCopyOutcome copied;
  bool placed = false;  // the new file already stands at its name
  if (!existed && !(env.no_unnamed_files != nullptr && env.no_unnamed_files->load())) {
    copied = copy_to_new_name(source_dir, source_name, dir, name, env);
    if (copied.unnamed_unsupported) {
      if (env.no_unnamed_files != nullptr) env.no_unnamed_files->store(true);
    } else {
      placed = true;
    }
  }
  if (!placed)
    copied = copy_to_temp(source_dir, source_name, dir, name, existed && !shared_flush && !deferred,
                          env, temp);
  if (placed && copied.error == std::errc::file_exists && env.appeared != nullptr)
    *env.appeared = true;
  if (!copied.error && shared_flush) {
    if (auto ec = env.durability->sync(dir)) {
      platform::remove_file_at(dir, temp);
      copied.error = ec;
    }
  }
  const std::chrono::duration<double> copy_time = std::chrono::steady_clock::now() - started;
  if (copied.error) return make_error(copy_error_text(copied));
  if (copied.target_size != copied.bytes_copied || copied.bytes_copied != copied.source_size) {
    platform::remove_file_at(dir, placed ? name : temp);
    return make_error(fmt::format(
        "Copy verification failed: source {} bytes, copied {} bytes, destination {} bytes.",
        copied.source_size, copied.bytes_copied, copied.target_size));
  }

  if (env.copied_bytes != nullptr) *env.copied_bytes = copied.bytes_copied;
  auto pace = [&] {
    const unsigned percent = env.active_user_copy_percent ? env.active_user_copy_percent()
                                                          : configured_active_user_copy_percent();
    const double pause = copy_pacing_delay(copy_time.count(), USER_ACTIVE.load(), percent);
    if (pause > 0) {
      const std::chrono::duration<double> wait(pause);
      if (env.sleep) {
        env.sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  };
  if (deferred) {
    *env.pending = PendingReplacement{&dir, target.parent_path().native(), name, temp, max_ver,
                                      existing->size == copied.bytes_copied};
    pace();
    return true;
  }
  std::string version;  // the name the old file now has, when it was kept
  if (placed) {
    if (env.versions != nullptr) env.versions->note_created(target.parent_path().native(), name);
  } else if (!existed) {
    // Something that appeared at the destination meanwhile is not ours to overwrite.
    if (auto rename_ec = platform::rename_at(dir, temp, name, false)) {
      platform::remove_file_at(dir, temp);
      return make_error(error_text(rename_ec));
    }
    if (env.versions != nullptr) env.versions->note_created(target.parent_path().native(), name);
  } else if (max_ver <= 1) {
    if (auto rename_ec = platform::rename_at(dir, temp, name, true)) {
      platform::remove_file_at(dir, temp);
      return make_error(error_text(rename_ec));
    }
  } else if (existing->size == copied.bytes_copied && holds_same_content(dir, name, temp)) {
    if (auto rename_ec = platform::rename_at(dir, temp, name, true)) {
      platform::remove_file_at(dir, temp);
      return make_error(error_text(rename_ec));
    }
    --counters.version_created_count;
  } else {
    const std::string stamp = env.version_stamp ? env.version_stamp() : local_version_stamp();
    if (Status replaced = replace_keeping_version(dir, name, temp, stamp, version); !replaced) {
      platform::remove_file_at(dir, temp);
      return make_error(replaced.error());
    }
  }

  if (existed) {
    if (shared_flush) {
      (void)env.durability->sync(dir);
    } else {
      platform::sync_folder(dir);
    }
    const FileNameParts parts = version_name_parts(name);
    Status pruned = env.versions != nullptr
                        ? env.versions->prune(dir, target.parent_path().native(), parts, max_ver,
                                              version)
                        : prune_versions(dir, parts, max_ver, version);
    if (!pruned) {
      if (env.on_prune_failed) env.on_prune_failed(pruned.error());
    }
  }

  pace();
  return existed;
}

std::vector<FinishedReplacement> finish_replacements(
    const std::vector<const PendingReplacement*>& batch, VersionShelf* versions,
    const std::function<std::string()>& version_stamp) {
  std::vector<FinishedReplacement> out(batch.size());
  // One folder per file system the batch writes to: a flush of it covers them all.
  std::vector<std::pair<std::uint64_t, const platform::OpenFolder*>> devices;
  std::vector<std::size_t> device_of(batch.size(), 0);
  std::unordered_map<const platform::OpenFolder*, std::size_t> device_of_folder;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (auto known = device_of_folder.find(batch[i]->folder); known != device_of_folder.end()) {
      device_of[i] = known->second;
      continue;
    }
    const auto here = platform::entry_info_at(*batch[i]->folder, ".");
    const std::uint64_t device = here ? here->device : UINT64_MAX - i;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const auto& d) { return d.first == device; });
    if (found == devices.end()) {
      devices.emplace_back(device, batch[i]->folder);
      found = devices.end() - 1;
    }
    device_of[i] = static_cast<std::size_t>(found - devices.begin());
    device_of_folder.emplace(batch[i]->folder, device_of[i]);
  }
  std::vector<std::error_code> flushed(devices.size());
  for (std::size_t d = 0; d < devices.size(); ++d)
    flushed[d] = platform::sync_file_system(*devices[d].second);

  std::vector<std::string> kept(batch.size());  // the version each old file now has
  std::vector<char> placed(batch.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PendingReplacement& p = *batch[i];
    if (const std::error_code ec = flushed[device_of[i]]) {
      platform::remove_file_at(*p.folder, p.temp);
      out[i].error = error_text(ec);
      continue;
    }
    // The batch waited: what stands at the name now is looked at again, as the copy did.
    if (auto now = platform::entry_info_at(*p.folder, p.name);
        now && now->kind != platform::EntryKind::file) {
      platform::remove_file_at(*p.folder, p.temp);
      out[i].error =
          now->kind == platform::EntryKind::folder
              ? error_text(std::make_error_code(std::errc::is_a_directory))
              : "A symbolic link or special file stands at the destination; it is left as it is";
      continue;
    }
    if (p.max_ver <= 1) {
      if (auto ec = platform::rename_at(*p.folder, p.temp, p.name, true)) {
        platform::remove_file_at(*p.folder, p.temp);
        out[i].error = error_text(ec);
        continue;
      }
    } else if (p.same_size && holds_same_content(*p.folder, p.name, p.temp)) {
      if (auto ec = platform::rename_at(*p.folder, p.temp, p.name, true)) {
        platform::remove_file_at(*p.folder, p.temp);
        out[i].error = error_text(ec);
        continue;
      }
      out[i].no_version = true;
    } else {
      const std::string stamp = version_stamp ? version_stamp() : local_version_stamp();
      if (Status replaced = replace_keeping_version(*p.folder, p.name, p.temp, stamp, kept[i]);
          !replaced) {
        platform::remove_file_at(*p.folder, p.temp);
        out[i].error = replaced.error();
        continue;
      }
    }
    placed[i] = 1;
  }
  std::vector<char> renamed_on(devices.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (placed[i]) renamed_on[device_of[i]] = 1;
  for (std::size_t d = 0; d < devices.size(); ++d)
    if (renamed_on[d]) (void)platform::sync_file_system(*devices[d].second);

  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!placed[i]) continue;
    const PendingReplacement& p = *batch[i];
    const FileNameParts parts = version_name_parts(p.name);
    Status pruned = versions != nullptr
                        ? versions->prune(*p.folder, p.folder_key, parts, p.max_ver, kept[i])
                        : prune_versions(*p.folder, parts, p.max_ver, kept[i]);
    if (!pruned) out[i].prune_error = pruned.error();
  }
  return out;
}

}  // namespace kel::backup
