// The second half of a backup task: capacity, copy pass, index save and completion block.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backup/backup_task.h"
#include "backup/copy_failure.h"
#include "backup/worker_threads.h"
#include "index_store/index_paths.h"
#include "index_store/listed_marks.h"
#include "index_store/task_index_save.h"
#include "platform/disk_space.h"
#include "platform/folder_beneath.h"
#include "platform/folder_handle.h"
#include "platform/heap_trim.h"
#include "platform/scan_files.h"
#include "shared/central_log.h"
#include "shared/run_state.h"
#include "shared/utf8.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using index_store::BackupIndexDatabase;

constexpr std::string_view kCapacityCancelled =
    "Backup cancelled because destination capacity is insufficient.";

std::string path_text(const fs::path& p) { return to_valid_utf8(p.string()); }

// The snapshot the destination's index gets: the scanned source without the files whose copy
// failed, so the index never shows a file as backed up that is not there.
FolderMap without_failed_files(const FolderMap& source,
                               const std::vector<std::string>& failed_rel_paths) {
  FolderMap out = source;
  // The failed files by folder, taken out of each folder's files in one pass: one at a time,
  // each would move the rest of a large folder's files.
  std::unordered_map<index_store::FolderIndexMeta*, std::unordered_set<std::string_view>> failed;
  for (const auto& rel : failed_rel_paths) {
    std::string parent = parent_folder_text(rel);
    auto folder = out.find(parent.empty() ? std::string(kRootFilesKey) : parent);
    if (folder == out.end()) continue;
    if (!folder->second.fileMap.count(rel)) continue;
    failed[&folder->second].insert(rel);
  }
  for (auto& [meta, rels] : failed) {
    meta->fileMap.erase_if([&](const index_store::FileEntryMap::value_type& file) {
      if (!rels.contains(file.first)) return false;
      meta->size -= std::min(meta->size, file.second.size);
      if (meta->filesCount > 0) meta->filesCount -= 1;
      return true;
    });
  }
  return out;
}

// Whether the destination already holds the source's size and time (it may have been copied
// since the comparison). Looked at beneath the destination root without following links.
bool destination_matches_source(const BackupCopyJob& job) {
  const auto source = platform::entry_info(job.source);
  if (!source || source->kind != platform::EntryKind::file) return false;
  platform::OpenFolder folder;
  if (job.destination_root.empty()) {
    if (platform::open_folder_beneath(job.destination.parent_path(), {}, false, folder))
      return false;
  } else {
    auto names = platform::names_below(job.destination_root, job.destination.parent_path());
    if (!names || platform::open_folder_beneath(job.destination_root, *names, false, folder))
      return false;
  }
  const auto target = platform::entry_info_at(folder, job.destination.filename().string());
  return target && target->kind == platform::EntryKind::file && target->size == source->size &&
         same_modified_time(source->modified_sec, source->modified_nsec, target->modified_sec,
                            target->modified_nsec, platform::time_step_ns(folder));
}

// What copying one queued file came to; the copy pass reports it in queue order.
struct CopyOutcome {
  enum class Kind { too_long, up_to_date, copied, failed };
  Kind kind = Kind::copied;
  bool existed = false;            // copied over an older file
  std::uint64_t size = 0;          // the source's size after the copy
  std::uint64_t versions_created = 0;
  std::string error;
  std::optional<std::string> prune_error;  // the copy is in place, its old versions stayed
  // A replacement whose new content waits in a temporary file to be put in place with others
  // (kind copied, existed); settled before it is told.
  std::optional<PendingReplacement> pending;
};

// The two open folders of one queued folder, opened by the first worker that copies one of its
// files and shared by every worker copying the others: a folder's chain from each root is walked
// once, whichever threads its files land on.
struct FolderHandles {
  std::once_flag opened;
  platform::OpenFolder source;
  platform::OpenFolder destination;
  bool source_open = false;
  bool destination_open = false;
  bool destination_absent = false;  // the comparison found no such folder: it is made at once
};

// What one run's copies share.
struct CopyPass {
  std::uint32_t max_ver = 1;
  VersionShelf versions;
  DurabilityGate* durability = nullptr;
  std::atomic<bool> no_unnamed_files{false};
  // Replacements wait to be put in place in batches, one flush for many (several workers only).
  bool batch_replacements = false;
  // By queued folder; made when its first file is handed out, dropped after its last is told.
  std::vector<std::unique_ptr<FolderHandles>> folders;
  // The two roots, held open for the pass so that each folder is reached in one lookup.
  platform::OpenFolder source_root, destination_root;
  // The destination's time precision (platform::time_step_ns), read once for the pass.
  std::int64_t time_step = 0;

  // The open folders of `job` (queued in folder `folder`); null where one cannot be opened (the
  // copy then opens it itself and reports why).
  std::pair<const platform::OpenFolder*, const platform::OpenFolder*> open(const BackupCopyJob& job,
                                                                           std::uint32_t folder) {
    FolderHandles& handles = *folders[folder];
    std::call_once(handles.opened, [&] {
      auto root = [](const platform::OpenFolder& r) { return r.is_open() ? &r : nullptr; };
      handles.source_open = !open_job_folder(job, false, handles.source, root(source_root));
      handles.destination_open =
          !open_job_folder(job, true, handles.destination, root(destination_root),
                          handles.destination_absent);
    });
    return {handles.source_open ? &handles.source : nullptr,
            handles.destination_open ? &handles.destination : nullptr};
  }
};

// Copies the job with the run's shared state; `target` is what stands at the destination name
// (null: the copy looks itself).
void copy_with(const BackupCopyJob& job, CopyPass& pass, const platform::OpenFolder* source_folder,
               const platform::OpenFolder* destination_folder,
               const std::optional<platform::EntryInfo>* target, bool* appeared,
               CopyOutcome& outcome) {
  CopyEnvironment copy_env;
  copy_env.on_prune_failed = [&outcome](const std::string& error) { outcome.prune_error = error; };
  copy_env.source_folder = source_folder;
  copy_env.destination_folder = destination_folder;
  copy_env.versions = &pass.versions;
  copy_env.durability = pass.durability;
  copy_env.copied_bytes = &outcome.size;
  copy_env.destination_entry = target;
  copy_env.no_unnamed_files = &pass.no_unnamed_files;
  copy_env.appeared = appeared;
  PendingReplacement pending;
  if (pass.batch_replacements) copy_env.pending = &pending;
  BackupTaskStats own;
  auto copied = copy_file_with_versions(job, pass.max_ver, own, copy_env);
  outcome.versions_created = own.version_created_count;
  if (!copied.ok()) {
    outcome.kind = CopyOutcome::Kind::failed;
    outcome.error = copied.error();
    return;
  }
  outcome.kind = CopyOutcome::Kind::copied;
  outcome.existed = *copied;
  if (!pending.temp.empty()) outcome.pending = std::move(pending);
}

CopyOutcome copy_new(const BackupCopyJob& job, CopyPass& pass,
                     const platform::OpenFolder& source_folder,
                     const platform::OpenFolder& destination_folder, bool& appeared) {
  static const std::optional<platform::EntryInfo> nothing;
  CopyOutcome outcome;
  copy_with(job, pass, &source_folder, &destination_folder, &nothing, &appeared, outcome);
  return outcome;
}

CopyOutcome copy_one(const BackupCopyJob& job, const QueuedCopy& queued, CopyPass& pass) {
  CopyOutcome outcome;
  if (exceeds_path_limit(job.destination)) {
    outcome.kind = CopyOutcome::Kind::too_long;
    return outcome;
  }
  const bool destination_absent = queued.destination_absent;
  const auto [source_folder, destination_folder] = pass.open(job, queued.folder);
  // The destination may hold the file by now (copied since the comparison).
  bool up_to_date = false;
  std::optional<platform::EntryInfo> target;
  const bool both_open = source_folder != nullptr && destination_folder != nullptr;
  // Nothing stood there when the comparison looked, and this run holds the destination's lock:
  // the copy goes ahead without a second look, and looks after all should a name have appeared.
  bool appeared = false;
  if (both_open && destination_absent) {
    CopyOutcome first =
        copy_new(job, pass, *source_folder, *destination_folder, appeared);
    if (!appeared) return first;
  }
  if (both_open) {
    // The target first: a new file (the usual case) needs no look at its source.
    target = platform::entry_info_at(*destination_folder, job.destination.filename().string());
    if (target && target->kind == platform::EntryKind::file) {
      const auto source = platform::entry_info_at(*source_folder, job.source.filename().string());
      up_to_date = source && source->kind == platform::EntryKind::file &&
                   target->size == source->size &&
                   same_modified_time(source->modified_sec, source->modified_nsec,
                                      target->modified_sec, target->modified_nsec,
                                      pass.time_step);
    }
  } else {
    up_to_date = destination_matches_source(job);
  }
  if (up_to_date) {
    outcome.kind = CopyOutcome::Kind::up_to_date;
    return outcome;
  }
  copy_with(job, pass, source_folder, destination_folder, both_open ? &target : nullptr, nullptr,
            outcome);
  return outcome;
}

// Runs `work` for items 0..n-1 on up to `workers` threads, at most a bounded window ahead of the
// calling thread, which calls `before` ahead of handing out each item (where a pause holds the
// pass) and `tell` for each item's result strictly in item order. A worker takes the items from
// i up to `claim_end(i, limit)` (at least one, at most `limit`) in one go. One worker: all inline,
// the results told a window at a time so that waiting replacements are settled together.
void run_copy_pass(std::uint64_t n, unsigned workers,
                   const std::function<void(std::uint64_t)>& before,
                   const std::function<std::uint64_t(std::uint64_t, std::uint64_t)>& claim_end,
                   const std::function<CopyOutcome(std::uint64_t)>& work,
                   const std::function<void(const std::vector<CopyOutcome*>&)>& settle,
                   const std::function<void(std::uint64_t, CopyOutcome&)>& tell) {
  auto inline_pass = [&] {
    // One flush for a window's replacements rather than two for each: on a spinning disk, where
    // a single worker copies, each flush is a seek and a journal commit.
    constexpr std::size_t kMostItems = 256;
    constexpr std::uint64_t kMostBytes = std::uint64_t(64) << 20;
    std::vector<CopyOutcome> held;
    std::vector<CopyOutcome*> waiting;
    std::uint64_t told = 0, bytes = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      before(i);
      held.push_back(work(i));
      bytes += held.back().size;
      if (held.size() < kMostItems && bytes < kMostBytes && i + 1 < n) continue;
      waiting.clear();
      for (CopyOutcome& outcome : held)
        if (outcome.pending) waiting.push_back(&outcome);
      if (!waiting.empty()) settle(waiting);
      for (CopyOutcome& outcome : held) tell(told++, outcome);
      held.clear();
      bytes = 0;
    }
  };
  if (workers <= 1 || n < 2) {
    inline_pass();
    return;
  }
  // Items are claimed and results handed back without a lock, and a thread sleeps only when it
  // has nothing to do: with small files, a lock or a wake-up per item costs more than the copy.
  const std::uint64_t window = std::uint64_t(workers) * 32;
  struct Slot {
    std::optional<CopyOutcome> outcome;
    std::atomic<bool> ready{false};
  };
  std::vector<Slot> results(window);  // ring, by item % window
  std::atomic<std::uint64_t> next_to_give{0}, given{0};
  std::atomic<std::uint64_t> awaited{UINT64_MAX};  // the item the calling thread sleeps for
  std::mutex mu;                                   // only for sleeping and waking
  std::condition_variable handed_out, finished;
  unsigned idle = 0;  // workers asleep for want of an item; under mu
  // Outcomes whose replacement waits, in the ring, until this thread settles them all at once.
  std::mutex pending_mu;
  std::vector<CopyOutcome*> pending;
  bool closing = false;
  auto worker = [&] {
    while (true) {
      std::uint64_t i = next_to_give.load();
      std::uint64_t end = i;
      bool claimed = false;
      while (!claimed) {
        if (const std::uint64_t limit = given.load(); i < limit) {
          end = std::clamp(claim_end(i, limit), i + 1, limit);
          claimed = next_to_give.compare_exchange_weak(i, end);
          continue;
        }
        std::unique_lock lock(mu);
        ++idle;
        handed_out.wait(lock, [&] { return next_to_give.load() < given.load() || closing; });
        --idle;
        if (next_to_give.load() >= given.load()) return;  // closing, nothing left
        i = next_to_give.load();
      }
      for (; i < end; ++i) {
        Slot& slot = results[i % window];
        slot.outcome = work(i);
        if (slot.outcome->pending) {
          std::lock_guard lock(pending_mu);
          pending.push_back(&*slot.outcome);
        }
        slot.ready.store(true);
        if (awaited.load() == i) {
          std::lock_guard lock(mu);
          finished.notify_one();
        }
      }
    }
  };
  std::vector<std::thread> threads = start_threads(workers, worker);
  auto finish_threads = [&] {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    handed_out.notify_all();
    for (auto& thread : threads) thread.join();
  };
  if (threads.empty()) {
    inline_pass();
    return;
  }
  std::uint64_t told = 0;
  // Sleeps until `item` is finished.
  auto await_item = [&](std::uint64_t item) {
    Slot& slot = results[item % window];
    awaited.store(item);
    if (!slot.ready.load()) {
      std::unique_lock lock(mu);
      finished.wait(lock, [&] { return slot.ready.load(); });
    }
    awaited.store(UINT64_MAX);
  };
  // Tells every finished item in order from `told` on. It first waits for half of the
  // window to be done rather than for the oldest item alone, so it wakes once per many items
  // while the workers still have the rest of the window to take.
  std::vector<CopyOutcome> ready;
  auto tell_ready = [&] {
    await_item(std::min(given.load() - 1, told + window / 2));
    await_item(told);
    const std::uint64_t handed = given.load();
    // A waiting replacement among the items to tell: every replacement written by now is put
    // in place with it, behind one flush.
    bool waiting = false;
    std::uint64_t last = told;
    for (; last < handed && results[last % window].ready.load(); ++last)
      waiting = waiting || results[last % window].outcome->pending.has_value();
    if (waiting) {
      std::vector<CopyOutcome*> batch;
      {
        std::lock_guard lock(pending_mu);
        batch.swap(pending);
      }
      settle(batch);
    }
    for (std::uint64_t j = told; j < last; ++j) {
      Slot& slot = results[j % window];
      ready.push_back(std::move(*slot.outcome));
      slot.outcome.reset();
      slot.ready.store(false);
    }
    for (auto& outcome : ready) tell(told++, outcome);
    ready.clear();
  };
  try {
    std::uint64_t i = 0;
    while (i < n) {
      if (i - told >= window) tell_ready();
      const std::uint64_t end = std::min(n, told + window);
      for (; i < end; ++i) before(i);
      given.store(i);
      bool wake = false;
      {
        std::lock_guard lock(mu);
        wake = idle > 0;
      }
      if (wake) handed_out.notify_all();
    }
    while (told < n) tell_ready();
  } catch (...) {
    finish_threads();
    throw;
  }
  finish_threads();
}

// A run that found the source as the destination's index already records it has nothing to
// write, as long as the source root has an index of its own to keep.
bool index_needs_save(const TaskComparison& comparison, const fs::path& source_root,
                      const fs::path& destination_root) {
  if (!comparison.old_snapshot || comparison.old_snapshot->empty()) return true;
  if (!index_store::find_changed_entry_keys(comparison.new_snapshot, *comparison.old_snapshot)
           .empty())
    return true;
  // Folders the index holds that the run no longer found.
  if (comparison.old_snapshot->size() != comparison.new_snapshot.size()) return true;
  std::error_code ec;
  if (!fs::exists(index_store::index_database_path(source_root.string()), ec)) return true;
  // Rows that SEEK's passes wrote folder by folder: searches walk the tree until a save marks
  // the index whole.
  for (const fs::path& root : {source_root, destination_root}) {
    auto built = index_store::is_volume_built(root.string());
    if (!built.ok() || !*built) return true;
  }
  return false;
}

// Source folders the scan could not read count as failed, each with its own reason.
void add_unreadable_folders(BackupTaskStats& stats, const std::vector<FailedBackupItem>& items) {
  for (const auto& item : items) push_failed_item(stats.failed_items, item);
  stats.total_processed += items.size();
  stats.fail_count += items.size();
}

}  // namespace

std::uint64_t free_space_of(const fs::path& path) {
  return platform::available_bytes(path).value_or(0);
}

BackupTaskStats collect_long_path_failures(const fs::path& source_root,
                                           const fs::path& destination_root,
                                           const std::vector<fs::path>& long_paths) {
  BackupTaskStats stats;
  for (const auto& file : long_paths) {
    fs::path destination = destination_root;
    if (auto names = platform::names_below(source_root, file))
      for (const auto& name : *names) destination /= name;
    push_failed_item(stats.failed_items,
                     FailedBackupItem{0, path_text(file), path_text(destination),
                                      std::string(kPathTooLong),
                                      std::string(kSourcePathTooLongText)});
  }
  stats.total_processed = long_paths.size();
  stats.fail_count = long_paths.size();
  return stats;
}

Result<BackupTaskStats> copy_and_complete(const BackupTaskSpec& spec, TaskComparison comparison,
                                          const TaskEnvironment& env) {
  BackupProgressSink& sink = spec.sink;
  const fs::path source_root(spec.source_root);
  const fs::path destination_root(spec.destination_root);
  const auto& queue = comparison.queue;
  const auto& queued_folders = comparison.folders;

  // Step 1: nothing to copy.
  if (queue.empty()) {
    sink.log_line("No files changed. Everything is up to date.");
    if (!comparison.long_paths.empty())
      sink.log_line(
          fmt::format("[NOTE] Skipped {} files due to the path length limit (a name over 255 bytes "
                      "or a path of 4096 bytes or more).",
                      comparison.long_paths.size()));
    sink.report_progress(92, "Saving index");
    if (index_needs_save(comparison, source_root, destination_root)) {
      auto snapshot = index_store::make_task_snapshot(std::move(comparison.new_snapshot));
      if (auto st = index_store::save_task_index(snapshot, snapshot, comparison.source_index_file,
                                                 comparison.destination_index_file);
          !st.ok())
        return make_error(st.error());
    }
    sink.report_progress(100, "Completed");
    BackupTaskStats stats =
        collect_long_path_failures(source_root, destination_root, comparison.long_paths);
    add_unreadable_folders(stats, comparison.unreadable);
    if (stats.fail_count > 0)
      sink.log_line(fmt::format(" -> Failed / Bypassed: {} files", stats.fail_count));
    return stats;
  }

  // Step 2: capacity.
  // The sizes this run read moments ago in its one listing of the source.
  const std::uint64_t required = comparison.queued_bytes;
  while (true) {
    const std::uint64_t available =
        env.free_space ? env.free_space(destination_root) : free_space_of(destination_root);
    sink.log_line(fmt::format("Capacity after Compare: {} MB required / {} MB available",
                              megabytes_text(required), megabytes_text(available)));
    if (required <= available) {
      sink.log_line("Capacity after Compare... OK");
      break;
    }
    sink.log_line("Capacity after Compare... WARNING");
    const std::string decision = sink.decide_capacity(BackupCapacityRequest{
        spec.task_index, to_valid_utf8(spec.destination_root), required, available});
    if (decision == "cancel") return make_error(std::string(kCapacityCancelled));
    if (decision != "recheck") break;
  }

  // Step 3: the copy pass.
  const std::uint64_t n = queue.size();
  sink.log_line("Preparing to copy...");
  sink.log_line(fmt::format("Start copying {} files...", n));
  BackupTaskStats stats =
      collect_long_path_failures(source_root, destination_root, comparison.long_paths);
  add_unreadable_folders(stats, comparison.unreadable);
  stats.total_processed += n;
  std::vector<char> cleaned_folders(queued_folders.size(), 0);
  CopyPass pass;
  pass.folders.resize(queued_folders.size());
  std::string last_shown_folder;
  std::vector<std::string> failed_rel_paths;
  // Workers copy ahead while this thread tells each file's story in queue order: the lines,
  // counters and events are those of one file after the other, whatever the number of workers.
  auto tell = [&](std::uint64_t i, CopyOutcome& outcome) {
    const std::string rel_path = comparison.rel_path(i);
    const std::uint64_t k = i + 1;
    if (should_report_progress(i, n))
      sink.report_progress(std::min((double(i) + 1) / double(n) * 25 + 70, 95.0), "Copying");
    stats.version_created_count += outcome.versions_created;
    if (outcome.prune_error) {
      sink.log_line("[Versions] Copied " + rel_path +
                    ", but its older versions could not be pruned: " + *outcome.prune_error);
      append_central_log("PRUNE FAILED: " + rel_path + " | Reason: " + *outcome.prune_error);
    }
    switch (outcome.kind) {
      case CopyOutcome::Kind::too_long: {
        const BackupCopyJob job = comparison.job(i);
        stats.fail_count += 1;
        push_failed_item(
            stats.failed_items,
            FailedBackupItem{0, path_text(job.source), path_text(job.destination),
                             std::string(kPathTooLong), std::string(kDestinationPathTooLongText)});
        append_central_log("FAIL (Dest Path Too Long): " + job.destination.string());
        failed_rel_paths.push_back(rel_path);
        return;
      }
      case CopyOutcome::Kind::up_to_date:
        append_central_log("SKIP (Same Size + Minute): " + rel_path);
        return;
      case CopyOutcome::Kind::failed: {
        const BackupCopyJob job = comparison.job(i);
        stats.fail_count += 1;
        push_failed_item(stats.failed_items,
                         FailedBackupItem{0, path_text(job.source), path_text(job.destination),
                                          classify_copy_error(outcome.error), outcome.error});
        append_central_log("FAIL (Copy Error): " + rel_path + " | Reason: " + outcome.error);
        failed_rel_paths.push_back(rel_path);
        return;
      }
      case CopyOutcome::Kind::copied:
        break;
    }
    std::string parent = parent_folder_text(rel_path);
    if (split_rel_key(parent).size() <= 3 && parent != last_shown_folder) {
      sink.log_line(fmt::format("[{}/{}] Copying changes in: {}", k, n,
                                parent.empty() ? std::string("[Root Files]") : parent));
      last_shown_folder = std::move(parent);
    }
    // "Versioned" only when the old content was kept as a version (not with one version kept).
    append_central_log(!outcome.existed ? "SUCCESS (New File): " + rel_path
                       : outcome.versions_created > 0
                           ? "OVERWRITE (Versioned/Replaced): " + rel_path
                           : "OVERWRITE (Replaced): " + rel_path);
    stats.success_count += 1;
    stats.copied_bytes = saturating_add(stats.copied_bytes, outcome.size);
    add_copied_bytes(outcome.size);
    if (outcome.existed) {
      stats.changed_file_count += 1;
    } else {
      stats.new_file_count += 1;
    }
  };
  // Before a folder's first file is handed out, and so before any worker writes there: this run
  // holds the destination's lock, so temporary files in it are leftovers of killed runs. A
  // folder's files follow one another in the queue.
  auto before = [&](std::uint64_t i) {
    sink.pause_checkpoint("copy files");
    const std::uint32_t f = queue[i].folder;
    const QueuedFolder& folder = queued_folders[f];
    if (!std::exchange(cleaned_folders[f], 1)) {
      pass.folders[f] = std::make_unique<FolderHandles>();
      pass.folders[f]->destination_absent = folder.destination_absent;
      // A folder the comparison did not find holds no leftovers.
      if (!folder.destination_absent)
        remove_stale_temp_files(destination_root, folder.rel.empty()
                                                      ? destination_root
                                                      : destination_root / folder.rel);
    }
  };
  unsigned workers = task_workers(env);
  // Parallel writes make a spinning disk seek and a network share queue: one copy at a time.
  if (env.workers == 0 && workers > 1) {
    if (auto root = platform::entry_info(destination_root);
        root && platform::reader_threads_for_device(destination_root, root->device) == 1)
      workers = 1;
  }
  // Replacements wait for their window and are put in place behind one flush, with one worker as
  // with eight.
  DurabilityGate shared_flushes;
  pass.max_ver = spec.max_ver;
  pass.durability = &shared_flushes;
  pass.batch_replacements = true;
  // Not open: each folder is reached from the root's path instead.
  (void)platform::open_folder_beneath(comparison.source_root, {}, false, pass.source_root);
  (void)platform::open_folder_beneath(comparison.destination_root, {}, false, pass.destination_root);
  if (pass.destination_root.is_open()) pass.time_step = platform::time_step_ns(pass.destination_root);
  // Puts waiting replacements in place; each outcome then says how its replacement ended.
  auto settle = [&](const std::vector<CopyOutcome*>& batch) {
    std::vector<const PendingReplacement*> items;
    items.reserve(batch.size());
    for (CopyOutcome* outcome : batch) items.push_back(&*outcome->pending);
    const auto finished = finish_replacements(items, &pass.versions);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      CopyOutcome& outcome = *batch[k];
      outcome.pending.reset();
      if (finished[k].error) {
        outcome.kind = CopyOutcome::Kind::failed;
        outcome.error = *finished[k].error;
      }
      outcome.prune_error = finished[k].prune_error;
      if (finished[k].no_version && outcome.versions_created > 0) --outcome.versions_created;
    }
  };
  {
    // A line per file: written in batches, not one write each.
    CentralLogBatch log_batch;
    // A worker takes a run of small files of one folder: eight workers meeting in every folder
    // would mostly wait for each other to open it.
    auto claim_end = [&](std::uint64_t i, std::uint64_t limit) {
      constexpr std::uint64_t kMostFiles = 16;
      constexpr std::uint64_t kMostBytes = 1 << 20;
      std::uint64_t bytes = queue[i].listed.size;
      std::uint64_t end = i + 1;
      while (end < limit && end - i < kMostFiles && bytes < kMostBytes &&
             queue[end].folder == queue[i].folder)
        bytes += queue[end++].listed.size;
      return end;
    };
    run_copy_pass(
        n, workers, before, claim_end,
        [&](std::uint64_t i) { return copy_one(comparison.job(i), queue[i], pass); }, settle,
        [&](std::uint64_t i, CopyOutcome& outcome) {
          tell(i, outcome);
          // Every file of the folder is told once its last one is: its folders can close.
          if (i + 1 == n || queue[i + 1].folder != queue[i].folder)
            pass.folders[queue[i].folder].reset();
        });
  }

  // Step 4: the index save of both roots. The copy queue is done with: a first copy's million
  // names are not held through the save.
  std::vector<QueuedCopy>().swap(comparison.queue);
  std::vector<QueuedFolder>().swap(comparison.folders);
  platform::release_freed_memory();  // what the copy workers' heaps hold, before two databases
  sink.report_progress(96, "Saving index");
  auto source_snapshot = index_store::make_task_snapshot(std::move(comparison.new_snapshot));
  auto destination_snapshot = failed_rel_paths.empty()
                                  ? source_snapshot
                                  : index_store::make_task_snapshot(without_failed_files(
                                        source_snapshot->folders, failed_rel_paths));
  index_store::IndexSaveContext context{source_root.string(), destination_root.string(),
                                        source_snapshot, destination_snapshot,
                                        comparison.old_snapshot};
  std::promise<Status> promise;
  std::future<Status> report = promise.get_future();
  bool worker_started = true;
  try {
    // The task keeps no handle: a save that outlasts the wait finishes on its own and its late
    // report goes nowhere.
    auto save = env.incremental_save ? env.incremental_save
                                     : std::function<Status(const index_store::IndexSaveContext&)>(
                                           index_store::refresh_pending_change_queue);
    std::thread([context = std::move(context), promise = std::move(promise),
                 save = std::move(save)]() mutable {
      try {
        promise.set_value(save(context));
      } catch (...) {
        // Ends without a report: the task falls back to the full save.
      }
    }).detach();
  } catch (const std::system_error&) {
    worker_started = false;
  }
  const auto started = std::chrono::steady_clock::now();
  bool fall_back = false;
  std::string fallback_error = "Index save worker thread ended unexpectedly";
  if (!worker_started) fall_back = true;
  while (!fall_back) {
    if (report.wait_for(env.save_wait_slice) == std::future_status::ready) {
      try {
        Status outcome = report.get();
        if (!outcome.ok()) {
          fallback_error = outcome.error();
          fall_back = true;
        }
      } catch (const std::future_error&) {
        fall_back = true;
      }
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (s > env.save_wait_limit.count()) {
      append_central_log(fmt::format(
          "Saving index: still not done after {}s, continuing without waiting further. The index "
          "write keeps running in the background and may still complete on its own.",
          s));
      break;
    }
    sink.log_line(fmt::format("Saving index: still working ({}s elapsed)...", s));
    const double fraction = std::chrono::duration<double>(elapsed).count();
    sink.report_progress(std::min(96 + fraction / 180 * 3, 99.0), "Saving index");
  }
  if (fall_back) {
    append_central_log("Incremental index save failed: " + fallback_error +
                       ". Falling back to full save.");
    if (auto st = index_store::save_task_index(source_snapshot, destination_snapshot,
                                               comparison.source_index_file,
                                               comparison.destination_index_file);
        !st.ok())
      return make_error(st.error());
  }

  // Step 5: the completion block.
  sink.log_line("==== BACKUP COMPLETED ====");
  sink.log_line(fmt::format(" -> Total Processed  : {} files", stats.total_processed));
  sink.log_line(fmt::format(" -> Successfully Copy: {} files", stats.success_count));
  sink.log_line(
      fmt::format(" -> Version Created  : {} historical layers", stats.version_created_count));
  sink.log_line(fmt::format(" -> Failed / Bypassed: {} files", stats.fail_count));
  sink.log_line(std::string(27, '='));
  return stats;
}

Result<BackupTaskStats> run_backup_task(const BackupTaskSpec& spec, const TaskEnvironment& env) {
  auto comparison = scan_and_compare(spec, env);
  // The listings of the whole tree are gone; the copy workers allocate in heaps of their own.
  platform::release_freed_memory();
  if (!comparison.ok()) return make_error(comparison.error());
  return copy_and_complete(spec, std::move(comparison).value(), env);
}

}  // namespace kel::backup
