// The first half of a backup task: roots, old snapshot, smart scan and the comparison.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backup/backup_task.h"
#include "backup/copy_failure.h"
#include "backup/destination_guard.h"
#include "backup/destination_lock.h"
#include "backup/worker_threads.h"
#include "index_store/snapshot_load.h"
#include "platform/folder_beneath.h"
#include "platform/folder_handle.h"
#include "shared/central_log.h"
#include "shared/modified_minute.h"
#include "shared/rel_path.h"
#include "shared/utf8.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using index_store::FileIndexEntry;
using index_store::FolderIndexMeta;

std::int64_t folder_minute(const fs::path& folder) {
  return static_cast<std::int64_t>(modified_minute_or_zero(folder));
}

// A name as index keys and texts hold it; the folder itself is always reached by its real name.
std::string key_name(std::string_view name) { return to_valid_utf8(name); }

// A drive's own lost+found (the check-disk folder) sits right under the volume's root.
bool is_volume_root(const fs::path& folder) {
  auto self = platform::entry_info(folder);
  auto parent = platform::entry_info(folder / "..");
  return self && parent && (self->device != parent->device || self->inode == parent->inode);
}

// The destination root's place below the source root, when it lies there.
std::optional<fs::path> destination_below_source(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  const fs::path s = fs::canonical(source, ec);
  if (ec) return std::nullopt;
  const fs::path d = fs::canonical(dest, ec);
  if (ec) return std::nullopt;
  auto names = platform::names_below(s, d);
  if (!names || names->empty()) return std::nullopt;
  fs::path rel;
  for (auto& name : *names) rel /= name;
  return rel;
}

// A file of a source folder as listed: where its real name starts in the folder's names, its
// size and time.
struct SourceFile {
  std::size_t name_at = 0;
  platform::ListedSource listed;
};

// One folder of the source as the single listing of this run saw it. Every folder is listed
// once, with each file's size and time: editing a file in place does not change its folder's
// time, so no stored listing can stand in for a fresh one. Scan and comparison both read this.
// Paths are kept as text: a path object also holds each of its components apart, several
// hundred bytes for every folder of the tree.
struct ListedFolder {
  std::string path;  // the source root with listed names appended, bytes as they are
  std::string key;
  std::string rel;   // the listed names below the source root, "/"-separated
  std::optional<std::string> error;  // the listing's error, when it could not be read
  bool excluded = false;
  bool is_destination = false;       // the destination root, lying inside the source
  std::vector<fs::path> long_paths;  // files past the path limit, in listing order
  std::vector<SourceFile> files;     // the files to compare, in listing order
  // Their names back to back, in the same order: one allocation per folder, not one per name.
  std::string names;
  FolderIndexMeta meta;  // the folder's files (time is set by the scan step)

  std::string_view name(std::size_t i) const {
    const std::size_t end = i + 1 < files.size() ? files[i + 1].name_at : names.size();
    return std::string_view(names).substr(files[i].name_at, end - files[i].name_at);
  }
};

// Lists `folder.path` once: sub-folders into `children` (names), files into the folder's meta.
void list_once(const FileExclusionTest& exclusions, std::vector<platform::DirEntry>& scratch,
               std::vector<std::string>& children, ListedFolder& folder) {
  scratch.clear();
  children.clear();
  if (auto err = platform::list_folder(folder.path, scratch, !folder.excluded)) {
    folder.error = std::move(err);
    return;
  }
  const std::string_view key_prefix = folder.key;
  // The files' paths below the root, made from the folder's own without the root.
  std::string rel = folder.rel;
  if (!rel.empty()) rel += '/';
  const std::size_t rel_prefix = rel.size();
  const std::size_t folder_bytes = folder.path.size();
  // Sized once: a million files' listings grown by doubling would hold a third more than they use.
  std::size_t listed_files = 0;
  std::size_t name_bytes = 0;
  for (const auto& entry : scratch) {
    if (entry.kind != platform::EntryKind::file) continue;
    listed_files += 1;
    name_bytes += entry.name.size();
  }
  folder.files.reserve(listed_files);
  folder.names.reserve(name_bytes);
  // The folder's index entries in listing order, sorted once when the listing is read.
  index_store::FileEntryMap::container entries;
  entries.reserve(listed_files);
  for (auto& entry : scratch) {
    if (entry.kind == platform::EntryKind::folder) {
      children.push_back(std::move(entry.name));
      continue;
    }
    if (folder.excluded || entry.kind != platform::EntryKind::file || !entry.stat_ok) continue;
    rel.resize(rel_prefix);
    rel += entry.name;
    if (is_skipped_listed_file(rel, entry.name, exclusions)) continue;
    // A name the kernel listed fits a component; only a path near the whole limit needs a look.
    if (folder_bytes + 1 + entry.name.size() + 1 >= platform::kMaxPathBytes) {
      fs::path file = fs::path(folder.path) / entry.name;
      if (exceeds_path_limit(file)) {
        folder.long_paths.push_back(std::move(file));
        continue;
      }
    }
    FolderIndexMeta& meta = folder.meta;
    meta.filesCount += 1;
    meta.size = saturating_add(meta.size, entry.size);
    // The key made in place: a name that is already valid text needs no copy of its own.
    std::string key;
    if (is_valid_utf8(entry.name)) {
      key.reserve(key_prefix.size() + 1 + entry.name.size());
      if (!key_prefix.empty()) key.append(key_prefix).push_back('/');
      key.append(entry.name);
    } else {
      key = join_rel_path(key_prefix, key_name(entry.name));
    }
    entries.emplace_back(std::move(key), FileIndexEntry{entry.size,
                                                        minute_of_seconds(entry.modified_sec),
                                                        std::nullopt});
    folder.files.push_back(
        SourceFile{folder.names.size(),
                   platform::ListedSource{entry.size, entry.modified_sec, entry.modified_nsec,
                                          entry.mode, entry.sparse}});
    folder.names.append(entry.name);
  }
  // Two names made the same key (invalid text shown alike): the later one listed stands.
  folder.meta.fileMap.assign_unsorted(std::move(entries), index_store::FileEntryMap::Keep::last);
}

// The scan step's view of a listed folder: its minute, its files, and the listing's faults.
void scan_listed(const BackupTaskSpec& spec, const TaskEnvironment& env,
                 std::string_view checkpoint, ListedFolder& folder) {
  if (env.on_scan_listing) env.on_scan_listing(folder.path);
  for (std::size_t f = 0; f < folder.meta.fileMap.size(); ++f)
    spec.sink.pause_checkpoint(checkpoint);
  for (const auto& file : folder.long_paths)
    append_central_log("FAIL (Long Path Bypass): " + file.string());
}

// A folder of the source tree with its sub-folders in listing order.
struct TreeNode {
  ListedFolder folder;
  std::vector<std::unique_ptr<TreeNode>> children;
};

// Lists the whole tree below `root_node` once, on `workers` threads: the cost of a run that finds
// little to do is the kernel's per-file metadata work, which spreads over cores. Only listings
// happen here; the caller tells the story (lines, counts, checkpoints) afterwards, in the order a
// single depth-first walk would, so the number of threads changes nothing it reports.
void list_tree(const BackupTaskSpec& spec, const std::optional<fs::path>& destination_in_source,
               TreeNode& root_node, unsigned workers) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TreeNode*> todo{&root_node};
  unsigned busy = 0;
  const FileExclusionTest exclusions(spec.exclusions);
  auto work = [&] {
    std::vector<platform::DirEntry> scratch;
    std::vector<std::string> names;
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return !todo.empty() || busy == 0; });
      if (todo.empty()) return;
      TreeNode* node = todo.back();
      todo.pop_back();
      ++busy;
      lock.unlock();
      list_once(exclusions, scratch, names, node->folder);
      node->children.reserve(names.size());
      for (auto& name : names) {
        if (name == "lost+found" && is_volume_root(node->folder.path)) continue;
        auto child = std::make_unique<TreeNode>();
        ListedFolder& f = child->folder;
        f.path = (fs::path(node->folder.path) / name).native();
        f.rel = (fs::path(node->folder.rel) / name).native();
        f.key = join_rel_path(node->folder.key, key_name(name));
        f.is_destination = destination_in_source && fs::path(f.rel) == *destination_in_source;
        // The folder's path below the root is its listed names: nothing to take off the root.
        if (!f.is_destination) f.excluded = kel::matches_exclusion(f.rel, spec.exclusions);
        node->children.push_back(std::move(child));
      }
      lock.lock();
      for (auto& child : node->children)
        if (!child->folder.is_destination) todo.push_back(child.get());
      --busy;
      cv.notify_all();
    }
  };
  // Fewer threads or none: the calling one still lists everything.
  std::vector<std::thread> threads = start_threads(workers - 1, work);
  work();
  for (auto& thread : threads) thread.join();
}

// What the comparison found at a file's destination name.
enum Found : char { kDiffers = 0, kSame = 1, kAbsent = 2 };

// For each listed file of each folder: whether the destination already holds it with the same
// size and minute, or holds nothing by that name. The destination folder is looked at beneath the
// destination root without following links: a link there is never taken for the folder. Looked up
// on `workers` threads, folder by folder.
struct DestinationFolderFound {
  std::vector<char> files;  // Found, per listed file
  bool missing = false;     // the folder itself is not there
  bool held = false;        // it is the destination of another run under way
};

std::vector<DestinationFolderFound> destination_matches(
    const std::vector<const ListedFolder*>& folders, const fs::path& destination_root,
    unsigned workers, const DestinationLocks* locks) {
  std::vector<DestinationFolderFound> out(folders.size());
  std::atomic<std::size_t> next{0};
  // The root held open for the whole look: each folder is then one lookup.
  platform::OpenFolder root;
  (void)platform::open_folder_beneath(destination_root, {}, false, root);
  // The names in the destination root, read once: a folder below a name the root lacks is
  // missing without a look of its own (every folder of a first backup).
  std::unordered_set<std::string> root_names;
  bool root_listed = false;
  if (root.is_open()) {
    std::vector<platform::DirEntry> entries;
    if (!platform::list_open_folder(root, entries, false)) {
      root_listed = true;
      for (auto& entry : entries) root_names.insert(std::move(entry.name));
    }
  }
  // The destination's time precision, read once: a file system mounted inside a destination is
  // rare, and one read per folder would cost as much as the look at its files.
  const std::int64_t step = root.is_open() ? platform::time_step_ns(root) : 0;
  // The work in pieces of at most kPiece files: a folder of many files is looked at on every
  // thread, not on one while the others wait. The first piece of a folder alone sets its flags.
  constexpr std::size_t kPiece = 1024;
  struct Piece {
    std::size_t folder;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Piece> pieces;
  pieces.reserve(folders.size());
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const std::size_t files = folders[f]->files.size();
    out[f].files.assign(files, kDiffers);
    std::size_t begin = 0;
    do {
      const std::size_t end = std::min(files, begin + kPiece);
      pieces.push_back(Piece{f, begin, end});
      begin = end;
    } while (begin < files);
  }
  auto work = [&] {
    std::vector<std::string> below;
    for (std::size_t p = next++; p < pieces.size(); p = next++) {
      const Piece piece = pieces[p];
      const std::size_t f = piece.folder;
      const bool first = piece.begin == 0;
      const ListedFolder& folder = *folders[f];
      std::vector<char>& same = out[f].files;
      auto all_absent = [&] {
        std::fill(same.begin() + static_cast<std::ptrdiff_t>(piece.begin),
                  same.begin() + static_cast<std::ptrdiff_t>(piece.end), kAbsent);
        if (first) out[f].missing = true;
      };
      below.clear();
      for (const auto& part : fs::path(folder.rel)) below.push_back(part.string());
      if (root_listed && !below.empty() && !root_names.contains(below.front())) {
        all_absent();
        continue;
      }
      platform::OpenFolder target_dir;
      if (auto ec = root.is_open()
                        ? platform::open_folder_beneath(root, below, false, target_dir)
                        : platform::open_folder_beneath(destination_root, below, false, target_dir)) {
        if (ec == std::errc::no_such_file_or_directory) all_absent();
        continue;
      }
      // A run into a folder of this destination took its lock there before this run walked it
      // (or it would have seen this run's lock and refused): its part is left to it. The other
      // pieces of the folder are looked at all the same; the comparison skips a held folder.
      if (first && !below.empty() && held_by_another_run(target_dir) &&
          !(locks != nullptr && locks->holds((destination_root / folder.rel).string()))) {
        out[f].held = true;
        continue;
      }
      for (std::size_t i = piece.begin; i < piece.end; ++i) {
        const SourceFile& file = folder.files[i];
        auto target = platform::entry_info_at(target_dir, folder.name(i));
        if (!target) {
          // The look's own error: nothing runs between the failed call and this test.
          same[i] = errno == ENOENT ? kAbsent : kDiffers;
          continue;
        }
        same[i] = target->kind == platform::EntryKind::file && target->size == file.listed.size &&
                          same_modified_time(file.listed.modified_sec, file.listed.modified_nsec,
                                             target->modified_sec, target->modified_nsec, step)
                      ? kSame
                      : kDiffers;
      }
    }
  };
  std::vector<std::thread> threads = start_threads(workers - 1, work);
  work();
  for (auto& thread : threads) thread.join();
  return out;
}

struct UpdateGroup {
  std::string status;
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_bytes = 0;
  std::int64_t latest_minute = 0;
};

std::string group_key_of(std::string_view key, std::string_view display, bool shallow) {
  if (shallow) return std::string(display);
  auto parts = split_rel_key(key);
  return parts[0] + "/" + parts[1] + " / [...]";
}

}  // namespace

BackupCopyJob TaskComparison::job(std::size_t i) const {
  const QueuedCopy& file = queue[i];
  const fs::path& rel = folders[file.folder].rel;
  return BackupCopyJob{source_root / rel / file.name, destination_root / rel / file.name,
                       rel_path(i), source_root, destination_root};
}

std::string TaskComparison::rel_path(std::size_t i) const {
  const QueuedCopy& file = queue[i];
  return join_rel_path(folders[file.folder].key, key_name(file.name));
}

unsigned task_workers(const TaskEnvironment& env) {
  if (env.workers > 0) return env.workers;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

Result<TaskComparison> scan_and_compare(const BackupTaskSpec& spec, const TaskEnvironment& env) {
  BackupProgressSink& sink = spec.sink;
  const fs::path source_root(spec.source_root);
  const fs::path destination_root(spec.destination_root);
  // Lines per folder: written in batches, not one write each.
  CentralLogBatch log_batch;

  // Step 1: the roots.
  std::error_code ec;
  if (!fs::is_directory(source_root, ec))
    return make_error("Source directory does not exist: " + spec.source_root);
  if (Status st = check_distinct_roots(spec.source_root, spec.destination_root); !st.ok())
    return make_error(st.error());
  // Nothing is created before the destination is known to be on the disk it was meant for.
  if (Status st = check_destination_connected(spec.destination_root, spec.destination_identity,
                                              current_mount_surroundings());
      !st.ok())
    return make_error(st.error());
  fs::create_directories(destination_root, ec);
  if (ec)
    return make_error("Failed to create destination " + spec.destination_root + ": " +
                      os_error_text(ec));
  if (spec.locks != nullptr) {
    if (Status st = spec.locks->ensure(spec.destination_root); !st.ok())
      return make_error(st.error());
  }
  const std::optional<fs::path> destination_in_source =
      destination_below_source(source_root, destination_root);
  TaskComparison out;
  out.source_root = source_root;
  out.destination_root = destination_root;
  out.source_index_file = source_root / index_store::kLegacyIndexFileName;
  out.destination_index_file = destination_root / index_store::kLegacyIndexFileName;

  // Step 2: the destination's snapshot, read from its index while the source is listed: the two
  // touch different files, and the listing tells nothing until it is complete.
  sink.report_progress(4, "Loading index");
  auto load_old = [&out]() -> std::optional<FolderMap> {
    if (!out.destination_index_file.has_parent_path()) return FolderMap{};
    auto loaded = index_store::load_volume_snapshot(
        out.destination_index_file.parent_path().string(), out.destination_index_file);
    if (loaded.ok() && loaded->indexVersion == 3) return std::move(loaded->folders);
    return std::nullopt;
  };
  std::future<std::optional<FolderMap>> loading;
  try {
    loading = std::async(std::launch::async, load_old);
  } catch (const std::system_error&) {
    // No thread to spare: the index is read after the listing instead.
  }

  // Step 3: discovery of the source's folders, depth first. Each folder is listed here, once,
  // with its files' metadata; the scan and the comparison work from these listings.
  TreeNode tree;
  tree.folder.path = source_root.native();
  list_tree(spec, destination_in_source, tree, task_workers(env));
  std::optional<FolderMap> loaded = loading.valid() ? loading.get() : load_old();
  auto old_map = std::make_shared<FolderMap>();
  if (loaded) {
    *old_map = std::move(*loaded);
  } else {
    sink.log_line("[Index Warning] Cannot read v3 database index, starting fresh: " +
                  out.destination_index_file.string());
  }
  loaded.reset();
  const FolderMap& old_snapshot = *old_map;
  out.old_snapshot = old_map;
  sink.log_line(">> SMART SCAN INITIATED (SKIPPING UNCHANGED FOLDERS)...");
  if (tree.folder.error)
    return make_error("Cannot read source folder " + spec.source_root + ": " + *tree.folder.error);
  std::vector<ListedFolder> discovered;
  {
    std::size_t nodes = 0;
    std::vector<const TreeNode*> walk{&tree};
    while (!walk.empty()) {
      const TreeNode* node = walk.back();
      walk.pop_back();
      nodes += node->children.size();
      for (const auto& child : node->children) walk.push_back(child.get());
    }
    discovered.reserve(nodes);
  }
  ListedFolder& root_folder = tree.folder;
  std::vector<std::pair<TreeNode*, std::size_t>> stack{{&tree, SIZE_MAX}};  // SIZE_MAX: the root
  std::uint64_t count = 0;
  while (!stack.empty()) {
    auto [node, index] = stack.back();
    stack.pop_back();
    const ListedFolder& folder = index == SIZE_MAX ? root_folder : discovered[index];
    sink.pause_checkpoint("discover folders");
    if (folder.error) {
      sink.log_line("[Skip] Cannot read folder: " + folder.path + " - " + *folder.error);
      append_central_log("SKIP (Error reading Folder): " + folder.path + " - " +
                         *folder.error);
      continue;
    }
    for (auto& child : node->children) {
      if (child->folder.is_destination) {
        sink.log_line("[Skip] Destination folder inside the source: " + folder.path +
                      "/" + fs::path(child->folder.path).filename().string());
        continue;
      }
      count += 1;
      const std::string& child_key = child->folder.key;
      if (split_rel_key(child_key).size() <= 2 && (count <= 20 || count % 50 == 0))
        sink.log_line(fmt::format("[Smart Scan] discovering folder #{}: {}", count, child_key));
      if (count % 25 == 0) sink.report_progress(4, fmt::format("Discovering folders ({})", count));
      stack.emplace_back(child.get(), discovered.size());
      discovered.push_back(std::move(child->folder));
    }
  }
  // The folders have moved out of the tree: its emptied nodes are not kept through the rest.
  tree.children.clear();
  tree.children.shrink_to_fit();

  // Step 4: scan of the discovered folders.
  FolderMap& snapshot = out.new_snapshot;
  snapshot.reserve(discovered.size() + 1);
  const std::uint64_t n = discovered.size();
  sink.report_progress(8, "Scanning");
  for (std::uint64_t i = 0; i < n; ++i) {
    ListedFolder& folder = discovered[i];
    sink.pause_checkpoint("scan folders");
    if (should_report_progress(i, n))
      sink.report_progress(std::min((double(i) + 1) / double(n) * 35 + 8, 43.0), "Scanning");
    if (folder.excluded) {
      append_central_log("SKIP (Excluded Directory): " + folder.path);
      continue;
    }
    if (split_rel_key(folder.key).size() <= 3)
      sink.log_line(fmt::format("[Scanning {}/{}] {}", i + 1, n, folder.key));
    folder.meta.time = folder_minute(folder.path);
    scan_listed(spec, env, "scan files", folder);
    if (folder.error) {
      folder.meta.listed = false;
      sink.log_line("[Scan Warning] Cannot read: " + folder.path + " - " +
                    *folder.error);
      append_central_log("FAIL (Cannot Read Folder): " + folder.path +
                         " | Reason: " + *folder.error);
    }
    snapshot[folder.key] = std::move(folder.meta);
  }
  if (n == 0) sink.report_progress(43, "Scanning");

  // Step 5: the files directly in the root.
  sink.log_line("Scanning root folder files...");
  sink.report_progress(44, "Scanning root");
  root_folder.key = std::string(kRootFilesKey);
  root_folder.meta.time = folder_minute(source_root);
  scan_listed(spec, env, "scan root files", root_folder);
  if (root_folder.error) {
    root_folder.meta.listed = false;
    sink.log_line("[Skip] Cannot read the root files: " + *root_folder.error);
    append_central_log("SKIP (Access Denied Root Files): " + spec.source_root +
                       " | Reason: " + *root_folder.error);
  }
  snapshot[std::string(kRootFilesKey)] = std::move(root_folder.meta);
  finish_scan_snapshot(snapshot);
  sink.report_progress(45, "Scan complete");

  // The listings by key, for the comparison (excluded folders have no snapshot entry). Keys
  // hold names made displayable, so two folders may share one; each is compared by its real
  // names.
  std::unordered_map<std::string_view, std::vector<const ListedFolder*>> listed;
  listed.reserve(snapshot.size());
  listed[kRootFilesKey].push_back(&root_folder);
  for (const auto& folder : discovered)
    if (!folder.excluded) listed[folder.key].push_back(&folder);

  // Step 6: the comparison: this run's listing of each source file against the destination on
  // disk, file by file.
  sink.log_line(">> Comparing data...");
  sink.log_line("SOURCE : " + spec.source_root);
  sink.log_line("DEST   : " + spec.destination_root);
  std::map<std::string, UpdateGroup> groups;
  const std::uint64_t folders = snapshot.size();
  std::vector<std::pair<const std::string*, const FolderIndexMeta*>> in_order;
  in_order.reserve(snapshot.size());
  std::vector<const ListedFolder*> units;  // the listings to compare, in comparison order
  units.reserve(snapshot.size());
  for (const auto& [key, meta] : snapshot) {
    in_order.emplace_back(&key, &meta);
    for (const ListedFolder* unit : listed.at(key)) units.push_back(unit);
  }
  const auto matches = destination_matches(units, destination_root, task_workers(env), spec.locks);
  // The folders of another run's destination, and everything below them.
  std::vector<char> held(units.size(), 0);
  {
    std::unordered_set<std::string> held_rels;
    for (std::size_t u = 0; u < units.size(); ++u)
      if (matches[u].held) held_rels.insert(units[u]->rel);
    if (!held_rels.empty()) {
      for (std::size_t u = 0; u < units.size(); ++u) {
        for (fs::path rel = units[u]->rel; !rel.empty(); rel = rel.parent_path()) {
          if (held_rels.contains(rel.native())) {
            held[u] = 1;
            break;
          }
          if (!rel.has_parent_path()) break;
        }
      }
    }
  }
  {
    // The queue sized once, to what the comparison found to copy.
    std::size_t to_copy = 0;
    for (const auto& match : matches)
      to_copy += static_cast<std::size_t>(
          std::count_if(match.files.begin(), match.files.end(), [](char c) { return c != kSame; }));
    out.queue.reserve(to_copy);
  }
  std::size_t unit_index = 0;
  std::uint64_t i = 0;
  for (const auto& [key_ptr, meta_ptr] : in_order) {
    const std::string& key = *key_ptr;
    const FolderIndexMeta& meta = *meta_ptr;
    sink.pause_checkpoint("compare folders");
    if (should_report_progress(i, folders))
      sink.report_progress(
          std::min((double(i) + 1) / double(std::max<std::uint64_t>(folders, 1)) * 25 + 45, 70.0),
          "Comparing");
    const bool root_files = is_root_files_key(key);
    const std::string display = root_files ? std::string(".") : key;
    const bool shallow = root_files || split_rel_key(key).size() < 3;
    if (shallow)
      sink.log_line(fmt::format("[Comparing {}/{}] Checking folder: {}", i + 1, folders, display));
    ++i;
    const std::string key_prefix = root_files ? std::string() : key;

    bool changed = false;
    for (const ListedFolder* listing : listed.at(key)) {
      const std::vector<char>& same = matches[unit_index].files;
      const bool folder_missing = matches[unit_index].missing;
      const bool folder_held = matches[unit_index].held;
      const bool below_held = held[unit_index++] != 0;
      const fs::path folder = root_files ? source_root : source_root / listing->rel;
      const fs::path target_folder =
          root_files ? destination_root : destination_root / listing->rel;
      if (below_held) {
        if (folder_held) {
          const std::string reason = std::string(kBackupAlreadyRunning) +
                                     ": another run writes inside " + target_folder.string();
          sink.log_line("[Skip] " + reason);
          append_central_log("SKIP (Destination of another run): " + target_folder.string());
          push_failed_item(out.unreadable,
                           FailedBackupItem{0, to_valid_utf8(folder.string()),
                                            to_valid_utf8(target_folder.string()),
                                            classify_copy_error(reason), reason});
        }
        continue;
      }
      if (listing->error) {
        sink.log_line("[Skip Compare] Cannot read: " + folder.string() + " - " +
                      *listing->error);
        push_failed_item(out.unreadable,
                         FailedBackupItem{0, to_valid_utf8(folder.string()),
                                          to_valid_utf8(target_folder.string()),
                                          classify_copy_error(*listing->error), *listing->error});
      }
      for (const auto& file : listing->long_paths) {
        sink.pause_checkpoint("list source files");
        out.long_paths.push_back(file);
      }
      for (std::size_t f = 0; f < listing->files.size(); ++f)
        sink.pause_checkpoint("list source files");
      bool folder_queued = false;
      for (std::size_t f = 0; f < listing->files.size(); ++f) {
        const SourceFile& file = listing->files[f];
        sink.pause_checkpoint("compare files");
        const char found = same[f];
        if (found == kSame) continue;
        if (!folder_queued) {
          out.folders.push_back(QueuedFolder{listing->rel, key_prefix, folder_missing});
          folder_queued = true;
        }
        out.queue.push_back(QueuedCopy{static_cast<std::uint32_t>(out.folders.size() - 1),
                                       found == kAbsent, std::string(listing->name(f)), file.listed});
        out.queued_bytes = saturating_add(out.queued_bytes, file.listed.size);
        changed = true;
      }
    }

    auto old = old_snapshot.find(key);
    const bool known = old != old_snapshot.end();
    const char* status = known ? "UPDATED" : "NEW";
    if (known && (old->second.size != meta.size || old->second.time != meta.time ||
                  old->second.filesCount != meta.filesCount))
      changed = true;

    if (changed) {
      UpdateGroup& group = groups[group_key_of(key, display, shallow)];
      if (group.status.empty()) {
        group.status = status;
      } else if (group.status != status) {
        group.status = "MIXED";
      }
      group.source_bytes = saturating_add(group.source_bytes, meta.size);
      if (known)
        group.destination_bytes = saturating_add(group.destination_bytes, old->second.size);
      group.latest_minute = std::max(group.latest_minute, meta.time);
    }
  }

  sink.log_line(fmt::format("Total folders : {}", folders));
  sink.log_line(fmt::format("Update groups : {}", groups.size()));
  if (!groups.empty()) {
    sink.log_line("ROOT FOLDERS TO BACKUP:");
    for (const auto& [group_key, group] : groups) sink.log_line("  " + group_key);
    sink.log_line("CHANGED FOLDER DETAIL");
    for (const auto& [group_key, group] : groups) {
      sink.log_line(group_key + " (" + group.status + ")");
      sink.log_line("  SRC : " + megabytes_text(group.source_bytes) + " MB      | " +
                    format_minute_local(group.latest_minute));
      if (group.destination_bytes == 0) {
        sink.log_line("  DST : NONE (Physical Checked)");
      } else {
        sink.log_line("  DST : " + megabytes_text(group.destination_bytes) + " MB");
      }
    }
  }
  return out;
}

}  // namespace kel::backup
