/*
 * Copies a file into its destination folder and, when one stood there, swaps the finished copy in
 * and may keep the old file as a version. A new file goes through an unnamed file where the file
 * system has them; other copies are written under a temporary name and renamed. Replacements must
 * be flushed before the rename: within the copy, through a DurabilityGate shared by threads, or,
 * when the caller passes `pending`, later by finish_replacements for a whole batch. Old versions
 * are pruned last, after the new file has its name.
 */
#include "backup/copy_with_versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>

#include "backup/copy_failure.h"
#include "platform/folder_beneath.h"
#include "shared/app_params.h"
#include "shared/run_state.h"

namespace kel::backup {
namespace fs = std::filesystem;
namespace {

// Upper bound of the pause after one file, however long its copy took.
constexpr double kMaxPacingSeconds = 2.0;

// Used when the copy environment brings no percentage callback of its own.
unsigned configured_active_user_copy_percent() {
  return app_params().backup.active_user_copy_percent;
}

// Both the naming of temporary files and the search for leftovers use this suffix; after a change,
// leftovers with the former suffix would no longer be recognized.
constexpr std::string_view kTempSuffix = ".kelvorant.tmp";

// Must match the middle part that temp_name_for writes, or this process would take its own
// temporary files for foreign ones. Token 0x1a2b gives ".00001a2b-".
std::string own_temp_marker() { return fmt::format(".{:08x}-", backup_temp_token()); }

// A hidden name beside `name` that no scan picks up (it ends in ".tmp") and that still fits the
// file system's name limit when `name` is close to it.
std::string temp_name_for(std::string_view name) {
  // Shared by all threads, so two copies running at once never get the same number.
  static std::atomic<std::uint64_t> counter{0};
  const std::string tail =
      fmt::format(".{:08x}-{}{}", backup_temp_token(), counter.fetch_add(1), kTempSuffix);
  // The 1 is the leading dot. With a one-digit counter the tail has 25 bytes, which leaves
  // kMaxNameBytes - 26 for the start of the name. Long names cut to the same start still differ by
  // the counter.
  const std::size_t room = platform::kMaxNameBytes - 1 - tail.size();
  return "." + std::string(utf8_prefix(name, room)) + tail;
}

std::string error_text(std::error_code ec) { return os_error_text(ec); }

// Opens the folder holding `file`, reached from `root` by name without following links.
std::error_code open_parent(const fs::path& root, const fs::path& file, bool create,
                            platform::OpenFolder& out) {
  const fs::path parent = file.parent_path();
  // Without a root the parent folder itself is the base to open, and its missing folders are made
  // by path.
  if (root.empty()) {
    if (create && !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return ec;
    }
    return platform::open_folder_beneath(parent, {}, false, out);
  }
  auto names = platform::names_below(root, parent);
  // A parent that cannot be expressed as names below the root is refused instead of being opened
  // by its full path.
  if (!names) return std::make_error_code(std::errc::invalid_argument);
  return platform::open_folder_beneath(root, *names, create, out);
}

std::string folder_error_text(std::error_code ec, std::string_view side) {
  // The inner text keeps its "(os error N)", which os_error_number finds even inside these
  // parentheses.
  if (ec == std::errc::too_many_symbolic_link_levels)
    return fmt::format("A symbolic link stands in the {} path and is not followed ({})", side,
                       error_text(ec));
  return error_text(ec);
}

std::string copy_error_text(const platform::FileCopyOutcome& copied) {
  // Apart from the fixed text for a changed source, the texts keep the system's error number, so
  // classify_copy_error can still sort them: a refused modification time with EPERM becomes
  // permission_denied.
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
  // A copy whose modification time cannot be set counts as failed.
  options.require_times = true;
  platform::FileCopyOutcome outcome;
  int changed = 0;
  // The 16 attempts cover both reasons to go on. The first changed source makes `changed` 1 and
  // tries again under a new name; the second makes it 2 and ends the loop with that outcome. On
  // return `temp` holds the name tried last, which the caller then renames or removes.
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
  // Unlike copy_to_temp this does not go on after file_exists: the name is the real one, so there
  // is no other to try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcome = platform::copy_to_named_new_file_at(source_dir, source_name, target_dir, target_name,
                                                  options);
    if (outcome.problem != platform::CopyProblem::source_changed) break;
  }
  return outcome;
}

// Whether the checked copy `temp` holds what `name` holds already: then it takes the old file's
// place without a version, which would be the same content twice.
bool holds_same_content(const platform::OpenFolder& dir, const std::string& name,
                        const std::string& temp) {
  // A comparison that fails counts as different, so in doubt the old file is kept as a version.
  return platform::same_file_content(dir, name, temp).value_or(false);
}

// Puts the old file `name` aside under a free version name and the copy `temp` in its place.
// With hard links the old file gets its second name first and the copy is renamed over it, so
// `name` never stands empty; without them the old file is renamed away first.
Status replace_keeping_version(const platform::OpenFolder& dir, const std::string& name,
                               const std::string& temp, std::string stamp,
                               std::string& version) {
  // Remembers which way the old file got its version name; the rename below and its undo depend on
  // it.
  bool linked = false;
  std::error_code ec;
  // A taken version name moves on to the next stamp, whether the link or the rename found it
  // taken. Any other rename failure ends the method with the old file still at `name`.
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
  // Still set when the tries or the stamps ran out without a free version name; nothing has been
  // moved then.
  if (ec) return make_error(error_text(ec));
  // After a link the old file still stands at `name` and must be replaced. After a rename the name
  // is empty, and a file that has appeared there since must not be overwritten, so `linked`
  // doubles as the overwrite flag.
  if (auto rename_ec = platform::rename_at(dir, temp, name, linked)) {
    // Undo: a linked old file only loses its second name, a renamed one is moved back, again
    // without overwriting. The caller removes `temp`.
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

// Lets threads share flushes. Each call takes a ticket and waits until a flush covering it has
// ended; whoever finds no flush running does it for all tickets taken so far. If tickets 2 and 3
// arrive while the flush for 1 runs, one of those two threads then flushes once for both. The
// flush goes to the file system of the flushing thread's own folder, so threads sharing a gate
// need folders on the same one.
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
    // Read before the lock is given up: a ticket taken during the flush may stand for data written
    // after it began, so it has to wait for the next round.
    const std::uint64_t covered = requested_;
    lock.unlock();
    const std::error_code ec = platform::sync_file_system(folder);
    lock.lock();
    if (ec) failed_.push_back(FailedRound{first, covered, ec});
    completed_ = covered;
    running_ = false;
    // Wakes all waiters: those covered leave the loop, and one of the others starts the next
    // flush.
    done_.notify_all();
  }
  // Failed rounds stay in the list, because a waiter may get the lock only after later rounds have
  // ended. A failed flush of tickets 2 to 3 is thus reported to both, and not to ticket 4.
  for (const auto& round : failed_)
    if (ticket >= round.first && ticket <= round.last) return round.error;
  return {};
}

void push_copy_job(std::vector<BackupCopyJob>& list, BackupCopyJob job) {
  list.push_back(std::move(job));
}

// Lengths are in bytes, not characters. The whole path must stay below its limit, which includes
// the terminating zero, while a name may reach its limit exactly.
bool exceeds_path_limit(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= platform::kMaxPathBytes) return true;
  std::size_t start = 0;
  // Looks at each part between slashes: "/a/bc" gives "", "a" and "bc", then start is 6, past the
  // size of 5, and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > platform::kMaxNameBytes) return true;
    start = end + 1;
  }
  return false;
}

// Drawn once per process and the same for all its threads; it tells this run's temporary files
// from those of other runs.
std::uint32_t backup_temp_token() {
  static const std::uint32_t token = std::random_device{}();
  return token;
}

// True for a temporary file that bears another process's token. With token 0x1a2b,
// ".a.txt.0000beef-3.kelvorant.tmp" is foreign and ".a.txt.00001a2b-3.kelvorant.tmp" is not, so
// copies running in this process are left alone.
bool is_foreign_backup_temp(std::string_view name) {
  return name.size() > kTempSuffix.size() + 1 && name.front() == '.' &&
         name.ends_with(kTempSuffix) && name.find(own_temp_marker()) == std::string_view::npos;
}

// Best effort: a folder that cannot be opened or listed gives 0, and a file that cannot be removed
// is not counted. The temporary files of any other process count as stale, so no other process may
// be copying into the folder at that time.
std::size_t remove_stale_temp_files(const fs::path& destination_root, const fs::path& folder) {
  platform::OpenFolder dir;
  auto names = platform::names_below(destination_root, folder);
  if (!names || platform::open_folder_beneath(destination_root, *names, false, dir)) return 0;
  std::vector<platform::DirEntry> entries;
  if (platform::list_open_folder(dir, entries, false)) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    // Only regular files go; a folder or link with such a name stays.
    if (entry.kind != platform::EntryKind::file || !is_foreign_backup_temp(entry.name)) continue;
    if (!platform::remove_file_at(dir, entry.name)) ++removed;
  }
  return removed;
}

double copy_pacing_delay(double copy_seconds, bool user_active, unsigned percent) {
  if (!user_active || percent > 99) return 0;
  const double share = percent >= 11 ? percent : 10;
  const double delay = copy_seconds * (100.0 / share - 1.0);
  // Written as a negation so that NaN gives no pause as well.
  if (!(delay > 0)) return 0;
  return std::min(delay, kMaxPacingSeconds);
}

// Opens the folder of the job's source or destination file; returns nothing on success and the
// error text on failure. With `root_folder` the walk starts from that open folder instead of
// opening the root again.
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
      // `destination` is also the create flag: missing destination folders are made, missing
      // source folders are an error.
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

// Returns true when a file stood at the destination and false when the copy is new; both are
// successes. With `pending` set, true may also mean that the copy only waits under its temporary
// name and finish_replacements still has to put it in place.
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

  // The caller's entry is used only together with the caller's open folder; otherwise the
  // destination name is looked up here. An empty entry means that nothing stands there.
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
  // A replacement is flushed in exactly one way: with its batch when deferred, else through the
  // gate when there is one, else inside copy_to_temp by its sync argument. New files get none of
  // these.
  const bool shared_flush = existed && env.durability != nullptr && !deferred;
  platform::FileCopyOutcome copied;
  bool placed = false;  // the new file already stands at its name
  // The flag is shared between copies: once one finds that unnamed files are not supported, later
  // ones go straight to a temporary name.
  if (!existed && !(env.no_unnamed_files != nullptr && env.no_unnamed_files->load())) {
    copied = copy_to_new_name(source_dir, source_name, dir, name, env);
    if (copied.unnamed_unsupported) {
      if (env.no_unnamed_files != nullptr) env.no_unnamed_files->store(true);
    } else {
      placed = true;
    }
  }
  // Reached by every replacement, and by new files where unnamed files are not to be had.
  if (!placed)
    copied = copy_to_temp(source_dir, source_name, dir, name, existed && !shared_flush && !deferred,
                          env, temp);
  // Another file took the name since the lookup. The caller is told through `appeared`, and the
  // copy still ends with the error below.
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
  // All three sizes must agree: source 1000, copied 1000 and destination 996 is a failure. When
  // the copy was placed already, the file at `name` is the one just written and is removed there.
  if (copied.target_size != copied.bytes_copied || copied.bytes_copied != copied.source_size) {
    platform::remove_file_at(dir, placed ? name : temp);
    return make_error(fmt::format(
        "Copy verification failed: source {} bytes, copied {} bytes, destination {} bytes.",
        copied.source_size, copied.bytes_copied, copied.target_size));
  }

  if (env.copied_bytes != nullptr) *env.copied_bytes = copied.bytes_copied;
  // Runs only after a success. The copy time it works from includes the shared flush, but not the
  // renames or the pruning.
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
  // `dir` is the caller's own folder here, since deferring requires one, and the pending entry
  // keeps its address: the caller must hold the folder open until finish_replacements is done. The
  // old file is still untouched at its name.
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
    // No versions are kept, so the rename simply replaces the old file.
    if (auto rename_ec = platform::rename_at(dir, temp, name, true)) {
      platform::remove_file_at(dir, temp);
      return make_error(error_text(rename_ec));
    }
  } else if (existing->size == copied.bytes_copied && holds_same_content(dir, name, temp)) {
    // The old file is replaced although its content is the same, so that the copy's modification
    // time takes effect.
    if (auto rename_ec = platform::rename_at(dir, temp, name, true)) {
      platform::remove_file_at(dir, temp);
      return make_error(error_text(rename_ec));
    }
    // Takes back the count made before the copy, as no version came of it.
    --counters.version_created_count;
  } else {
    const std::string stamp = env.version_stamp ? env.version_stamp() : local_version_stamp();
    if (Status replaced = replace_keeping_version(dir, name, temp, stamp, version); !replaced) {
      platform::remove_file_at(dir, temp);
      return make_error(replaced.error());
    }
  }

  // The renames are flushed before pruning, so older versions are not deleted ahead of the change
  // that makes them surplus. A failed flush here does not fail the file, which has its name by
  // now.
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
    // The file is copied at this point, so a pruning failure is only reported through the callback
    // and the result stays a success.
    if (!pruned) {
      if (env.on_prune_failed) env.on_prune_failed(pruned.error());
    }
  }

  pace();
  return existed;
}

// Completes deferred replacements in four passes: flush the waiting copies once per file system,
// swap each into place, flush the renames, prune old versions. One flush thus serves the whole
// batch where each file would otherwise need its own. out[i] belongs to batch[i], and an item that
// fails loses its temporary file without stopping the others.
std::vector<FinishedReplacement> finish_replacements(
    const std::vector<const PendingReplacement*>& batch, VersionShelf* versions,
    const std::function<std::string()>& version_stamp) {
  std::vector<FinishedReplacement> out(batch.size());
  // One folder per file system the batch writes to: a flush of it covers them all.
  std::vector<std::pair<std::uint64_t, const platform::OpenFolder*>> devices;
  std::vector<std::size_t> device_of(batch.size(), 0);
  // Files of one folder share its pointer, so each folder is looked up only once.
  std::unordered_map<const platform::OpenFolder*, std::size_t> device_of_folder;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (auto known = device_of_folder.find(batch[i]->folder); known != device_of_folder.end()) {
      device_of[i] = known->second;
      continue;
    }
    const auto here = platform::entry_info_at(*batch[i]->folder, ".");
    // A folder whose device cannot be read gets a number of its own, UINT64_MAX - 2 for item 2,
    // and so a flush of its own instead of relying on another's.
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
    // A failed flush drops every item on that file system before its rename; the old files stay as
    // they are.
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
      // The copy was handed over before the contents were compared, so this tells the caller that
      // no version was made.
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
  // Only file systems on which at least one copy took its place are flushed a second time.
  std::vector<char> renamed_on(devices.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (placed[i]) renamed_on[device_of[i]] = 1;
  for (std::size_t d = 0; d < devices.size(); ++d)
    if (renamed_on[d]) (void)platform::sync_file_system(*devices[d].second);

  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!placed[i]) continue;
    const PendingReplacement& p = *batch[i];
    // kept[i] is empty when the item made no version, because versions are off or the content was
    // the same.
    const FileNameParts parts = version_name_parts(p.name);
    Status pruned = versions != nullptr
                        ? versions->prune(*p.folder, p.folder_key, parts, p.max_ver, kept[i])
                        : prune_versions(*p.folder, parts, p.max_ver, kept[i]);
    // Kept apart from `error`: the replacement itself has succeeded.
    if (!pruned) out[i].prune_error = pruned.error();
  }
  return out;
}

}  // namespace kel::backup
