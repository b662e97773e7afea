#include "backup/copy_with_versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>

#include "backup/copy_failure.h"
#include "shared/app_params.h"
#include "shared/local_time.h"
#include "shared/modified_minute.h"
#include "shared/run_state.h"
#include "shared/utf8.h"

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

// A hidden sibling of `target` that no scan picks up (it ends in ".tmp") and that still fits the
// file system's name limit when the target's own name is close to it.
fs::path temp_sibling(const fs::path& target) {
  static const std::uint32_t process_token = std::random_device{}();
  static std::atomic<std::uint64_t> counter{0};
  const std::string tail =
      fmt::format(".{:08x}-{}.kelvorant.tmp", process_token, counter.fetch_add(1));
  const std::string name = target.filename().string();
  const std::size_t room = platform::kMaxNameBytes - 1 - tail.size();
  return target.parent_path() / ("." + std::string(utf8_prefix(name, room)) + tail);
}

std::string error_text(std::error_code ec) { return os_error_text(ec); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Copies into a fresh temporary sibling; a name already taken (a crashed run's leftover, say)
// just moves on to the next one.
platform::FileCopyOutcome copy_to_temp(const BackupCopyJob& job, bool sync,
                                       const CopyEnvironment& env, fs::path& temp) {
  platform::FileCopyOptions options;
  options.sync = sync;
  options.on_chunk = env.on_chunk;
  platform::FileCopyOutcome outcome;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = temp_sibling(job.destination);
    outcome = platform::copy_to_new_file(job.source, temp, options);
    if (outcome.error != std::errc::file_exists) break;
  }
  return outcome;
}

// Deletes the file's version files beyond the newest max_ver - 1 (by modification minute).
Status prune_versions(const fs::path& folder, const FileNameParts& parts, std::uint32_t max_ver) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 pattern(version_name_pattern(parts), options);
  if (!pattern.ok()) return make_error(pattern.error());

  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return make_error(error_text(ec));
  struct Candidate {
    fs::path path;
    ModifiedMinute minute;
  };
  std::vector<Candidate> versions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !re2::RE2::FullMatch(name, pattern)) continue;
    versions.push_back({it->path(), modified_minute_or_zero(it->path())});
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Candidate& a, const Candidate& b) { return a.minute > b.minute; });

  const std::size_t keep = max_ver > 1 ? max_ver - 1 : 0;
  for (std::size_t i = keep; i < versions.size(); ++i) {
    fs::remove(versions[i].path, ec);
    if (ec) return make_error(error_text(ec));
  }
  return ok_status();
}

}  // namespace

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
  if (is_valid_utf8(extension)) parts.ext = "." + std::string(extension);
  return parts;
}

std::string version_file_name(std::string_view name, std::string_view stamp) {
  const FileNameParts parts = split_file_name(name);
  return parts.stem + "_" + std::string(stamp) + parts.ext;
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

Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters) {
  return copy_file_with_versions(job, max_ver, counters, CopyEnvironment{});
}

Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters, const CopyEnvironment& env) {
  const fs::path& target = job.destination;
  const fs::path parent = target.parent_path();
  std::error_code ec;

  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return make_error(error_text(ec));
  }

  const fs::file_status existing = fs::symlink_status(target, ec);
  const bool existed = fs::exists(existing);
  // Putting a folder aside as a "version" would move a whole tree out of the user's way.
  if (existed && fs::is_directory(existing)) {
    return make_error(error_text(std::make_error_code(std::errc::is_a_directory)));
  }

  FileNameParts parts;
  if (existed) {
    if (max_ver > 1) ++counters.version_created_count;
    if (parent.empty()) return make_error("Target file has no parent");
    const std::string name = target.filename().string();
    parts = split_file_name(name);
    if (name.empty() || parts.stem.empty() || !is_valid_utf8(parts.stem)) {
      return make_error("Invalid target file name");
    }
  }

  fs::path temp;
  const auto started = std::chrono::steady_clock::now();
  // Only a replacement needs the data on the device before the rename: a crash must not swap a
  // good old file for an empty new one. A new file lost to a crash is copied again next run.
  const platform::FileCopyOutcome copied = copy_to_temp(job, existed, env, temp);
  const std::chrono::duration<double> copy_time = std::chrono::steady_clock::now() - started;
  if (copied.error) return make_error(error_text(copied.error));
  if (copied.target_size != copied.bytes_copied || copied.bytes_copied != copied.source_size) {
    remove_quietly(temp);
    return make_error(fmt::format(
        "Copy verification failed: source {} bytes, copied {} bytes, destination {} bytes.",
        copied.source_size, copied.bytes_copied, copied.target_size));
  }

  if (!existed) {
    // Something that appeared at the destination meanwhile is not ours to overwrite.
    if (auto rename_ec = platform::rename_no_replace(temp, target)) {
      remove_quietly(temp);
      return make_error(error_text(rename_ec));
    }
  } else if (max_ver <= 1) {
    fs::rename(temp, target, ec);
    if (ec) {
      remove_quietly(temp);
      return make_error(error_text(ec));
    }
  } else {
    const std::string stamp = env.version_stamp ? env.version_stamp() : local_version_stamp();
    const fs::path version = parent / version_file_name(target.filename().string(), stamp);
    // A version of the same second is replaced: it holds what the previous replacement set aside.
    fs::rename(target, version, ec);
    if (ec) {
      remove_quietly(temp);
      return make_error(error_text(ec));
    }
    if (auto rename_ec = platform::rename_no_replace(temp, target)) {
      remove_quietly(temp);
      platform::rename_no_replace(version, target);
      return make_error(error_text(rename_ec));
    }
  }

  if (existed) {
    platform::sync_directory(parent);
    if (Status pruned = prune_versions(parent, parts, max_ver); !pruned) {
      return make_error(pruned.error());
    }
  }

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
  return existed;
}

}  // namespace kel::backup
