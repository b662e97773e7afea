/*
 * Reads one folder or a whole tree from disk into index records. Both entry points use
 * fill_listing, which filters the entries of one directory and adds them to a FolderIndexMeta. The
 * tree walk feeds a stack of relative paths from each listing's sub-folders, so deep trees do not
 * deepen the call stack.
 */
#include "index_store/folder_scan.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "platform/dir_list.h"
#include "shared/rel_path.h"

namespace kel::index_store {
namespace {

Status fill_listing(const std::filesystem::path& dir, const std::string& rel, const IndexSkip& skip,
                    std::vector<platform::DirEntry>& scratch, FolderIndexMeta& meta) {
  scratch.clear();
  if (auto err = platform::list_folder(dir, scratch, true)) return make_error(*err);
  meta.time = minute_of(platform::modified_seconds(dir).value_or(0));
  FileEntryMap::container files;
  for (auto& e : scratch) {
    if (e.kind != platform::EntryKind::folder && e.kind != platform::EntryKind::file) continue;
    if (e.kind == platform::EntryKind::file && !e.stat_ok) continue;
    std::string path = join_rel_path(rel, e.name);
    bool is_folder = e.kind == platform::EntryKind::folder;
    // A skipped folder does not reach childFolders, so scan_tree_snapshot does not enter it and
    // nothing below it is listed.
    if (skip && skip(path, is_folder)) continue;
    if (is_folder) {
      meta.childFolders.push_back(std::move(path));
    } else {
      meta.size = saturating_add_u64(meta.size, e.size);
      ++meta.filesCount;
      files.emplace_back(std::move(path), FileIndexEntry{e.size, minute_of(e.modified_sec), {}});
    }
  }
  meta.fileMap.assign_unsorted(std::move(files), FileEntryMap::Keep::first);
  return ok_status();
}

}  // namespace

Result<FolderIndexMeta> list_folder_for_index(std::string_view root, std::string_view rel_path,
                                              const IndexSkip& skip) {
  std::string rel = normalize_index_rel_path(rel_path);
  std::filesystem::path dir(root);
  if (!rel.empty()) dir /= rel;
  FolderIndexMeta meta;
  std::vector<platform::DirEntry> scratch;
  if (auto st = fill_listing(dir, rel, skip, scratch, meta); !st.ok())
    return make_error(st.error());
  return meta;
}

Result<BackupIndexDatabase> scan_tree_snapshot(std::string_view root, const IndexSkip& skip) {
  BackupIndexDatabase snapshot;
  snapshot.indexVersion = 3;
  snapshot.createdAt = static_cast<int64_t>(std::time(nullptr));
  std::vector<platform::DirEntry> scratch;
  std::vector<std::string> pending{""};
  const std::filesystem::path base(root);
  bool first = true;
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    FolderIndexMeta meta;
    Status st = fill_listing(rel.empty() ? base : base / rel, rel, skip, scratch, meta);
    // Only a failure at the root ends the scan. A later folder may have vanished since its parent
    // was read; `listed` set to false tells it from a folder that is really empty.
    if (!st.ok() && first) return make_error(st.error());
    meta.listed = st.ok();
    first = false;
    // Copied, not moved, because `meta` goes into the snapshot next and keeps its childFolders.
    for (const auto& child : meta.childFolders) pending.push_back(child);
    snapshot.folders.emplace(rel.empty() ? std::string(kRootFolderKey) : rel, std::move(meta));
  }
  return snapshot;
}

}  // namespace kel::index_store
