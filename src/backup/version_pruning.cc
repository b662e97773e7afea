#include "backup/version_pruning.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup/copy_failure.h"

namespace kel::backup {
namespace {

bool wall_time_repeats(std::string_view stamp);

// Whether the local wall-clock time of `stamp` happened twice: the hour that repeats when the
// clocks go back. Such a stamp alone does not tell which of the two moments made it. Answers are
// kept by the minute: the system's conversion reads the time zone file each time it is asked.
bool in_repeated_hour(std::string_view stamp) {
  if (!is_version_stamp(stamp)) return false;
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

bool wall_time_repeats(std::string_view stamp) {
  const std::tm wall = version_stamp_fields(stamp);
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
  std::tm t = version_stamp_fields(stamp);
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
  bool ambiguous = false;        // its stamp lies in a repeated hour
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
      if (added.size() >= at + 1 + kVersionStampBytes &&
          is_version_stamp(added.substr(at + 1, kVersionStampBytes)))
        return made_version(folder, std::string(added.substr(at + 1, kVersionStampBytes)),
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
// every version made since the clock was put right, and goes first. Returns the names it deleted
// through `deleted`; a name already gone counts as deleted when `missing_is_gone`.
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
  for (std::size_t i = 0; i < made.size(); ++i)
    ahead[i] = made_ahead_of(made[i], reference) ? 1 : 0;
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
      return make_error(os_error_text(ec));
    if (deleted != nullptr) deleted->push_back(name);
  }
  return ok_status();
}


// The shelf's key of a version name: its stem and ext with the stamp taken out, for every place
// a stamp could stand (a stem may itself hold a stamp-like run).
template <typename Visit>
void for_each_version_key(std::string_view name, Visit&& visit) {
  for (std::size_t at = name.find('_'); at != std::string_view::npos; at = name.find('_', at + 1)) {
    if (name.size() < at + 1 + kVersionStampBytes) break;
    if (!is_version_stamp(name.substr(at + 1, kVersionStampBytes))) continue;
    std::string key(name.substr(0, at));
    key.push_back('\0');
    key.append(name.substr(at + 1 + kVersionStampBytes));
    visit(std::move(key));
  }
}

std::string version_key(const FileNameParts& parts) {
  std::string key = parts.stem;
  key.push_back('\0');
  key += parts.ext;
  return key;
}

}  // namespace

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
      if (files.contains(base) && version_key(version_name_parts(base)) == key) keys.push_back(key);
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

}  // namespace kel::backup
