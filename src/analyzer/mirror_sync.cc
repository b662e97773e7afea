/*
 * Brings one folder on two roots together, working from two scans that are taken before any file
 * is copied. A scan records files and folders by their path below the folder, and both runs
 * compare these keys. Mirroring makes folders, copies files, then trashes extra files and last
 * extra folders, so a failed copy ends the run before anything extra is removed. Syncing walks one
 * side's files, then those found only on the other. Both collect the keys they changed and refresh
 * the index of the folders around them, on failure too.
 */
#include "analyzer/mirror_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "analyzer/analyzer_path.h"
#include "analyzer/index_follow.h"
#include "analyzer/item_resolution.h"
#include "analyzer/operation_guard.h"
#include "analyzer/tree_copy.h"
#include "platform/dir_list.h"
#include "platform/folder_beneath.h"
#include "platform/item_identity.h"
#include "platform/tree_beneath.h"
#include "shared/console_log.h"
#include "shared/exclusion_match.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::OpenFolder;

// What decides whether two files count as the same without reading their contents.
struct FileFacts {
  std::uint64_t size = 0;
  // Modification time in whole minutes, so times such as 12:00:05 and 12:00:50 compare as equal.
  std::int64_t minute = 0;
  bool link = false;
};

// One side's tree below the folder: keys relative to the folder.
struct TreeScan {
  // Ordered by key, which puts "a" before "a/b"; the mirror run relies on that when it makes
  // folders one level at a time.
  std::map<std::string, FileFacts> files;
  std::set<std::string> folders;     // below the folder; the folder itself is not listed
  std::set<std::string> unreadable;  // folders whose listing failed
  // Tells an empty folder from one that could not be listed, as both leave `files` and `folders`
  // empty.
  bool top_listed = false;
};

// Rounds down on both sides of zero. Plain division rounds toward zero and would put -59 to 59
// seconds into one minute; here -1 and -60 give -1, and -61 gives -(120 / 60) = -2.
std::int64_t minute_of(std::int64_t seconds) {
  return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
}

// Matches the path below the synced folder, not the path below the root.
bool excluded(const std::string& key) {
  return matches_exclusion(key, default_exclusion_patterns());
}

// "a/b/c" gives "a/b"; "c" gives "", the synced folder itself.
std::string parent_key(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

std::string leaf_name(std::string_view key) {
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// At or below one of `prefixes`.
bool under_any(const std::set<std::string>& prefixes, const std::string& key) {
  // The test for "/" after the prefix keeps "ab" from counting as below "a", while "a/b" does.
  for (const std::string& p : prefixes)
    if (key == p ||
        (key.size() > p.size() && key.compare(0, p.size(), p) == 0 && key[p.size()] == '/'))
      return true;
  return false;
}

// Fills `out` depth first through open folder handles; `shown` serves only for console lines. A
// folder that cannot be listed is noted and the scan goes on beside it, so callers have to consult
// `unreadable` before they read a missing key as a missing file.
void scan_folder(const OpenFolder& folder, const std::string& key, TreeScan& out,
                 const ConsoleFn& console, const fs::path& shown) {
  std::vector<platform::DirEntry> entries;
  if (platform::list_open_folder(folder, entries, true)) {
    out.unreadable.insert(key);
    return;
  }
  if (key.empty()) out.top_listed = true;
  for (const auto& entry : entries) {
    const std::string child = join_rel(key, entry.name);
    // Dropped before its kind is looked at, so an excluded entry is never copied or taken for an
    // extra by its own key, and an excluded folder is not entered.
    if (excluded(child)) continue;
    switch (entry.kind) {
      case EntryKind::folder: {
        OpenFolder sub;
        // Recorded before the attempt to open it: a folder that cannot be entered still exists,
        // and is then in both `folders` and `unreadable`.
        out.folders.insert(child);
        if (platform::open_child_folder(folder, entry.name, sub)) {
          out.unreadable.insert(child);
          continue;
        }
        scan_folder(sub, child, out, console, shown / entry.name);
        break;
      }
      case EntryKind::file:
        if (entry.stat_ok) out.files[child] = {entry.size, minute_of(entry.modified_sec), false};
        break;
      case EntryKind::symlink: {
        // The size and time are those of the link itself. It is filed among the files, so a link
        // to a folder is one entry to copy and its target is not walked.
        auto info = platform::entry_info_at(folder, entry.name);
        if (info) out.files[child] = {info->size, minute_of(info->modified_sec), true};
        break;
      }
      case EntryKind::other:
        if (console)
          console("Skipped (not a file, folder or link): " + (shown / entry.name).string());
        break;
    }
  }
}

// Opens folders below one side's synced folder, keeping the last one open: runs of keys in one
// folder open it once.
class SideFolders {
 public:
  SideFolders(std::string root, std::string rel) : root_(std::move(root)), rel_(std::move(rel)) {}

  // The folder of `parent` (a key, "" for the synced folder), made when `create`.
  Result<const OpenFolder*> open(const std::string& parent, bool create) {
    // The result points at the one cached handle, so it serves only until the next call with
    // another key. `open_` is needed because `key_` starts as "", which is also the key of the
    // synced folder.
    if (open_ && parent == key_) return &folder_;
    std::vector<std::string> names = rel_path_names(rel_);
    for (auto& n : rel_path_names(parent)) names.push_back(std::move(n));
    OpenFolder folder;
    if (auto ec = platform::open_folder_beneath(root_, names, create, folder))
      return make_error(os_error_text(path_of(parent), ec));
    // Replaced only after the new folder opened, so a failed call leaves the cached one usable.
    folder_ = std::move(folder);
    key_ = parent;
    open_ = true;
    return &folder_;
  }

  fs::path path_of(const std::string& key) const {
    fs::path p(root_);
    for (const auto& n : rel_path_names(join_rel(rel_, key))) p /= n;
    return p;
  }
  std::string rel_of(const std::string& key) const { return join_rel(rel_, key); }
  const std::string& root() const { return root_; }

 private:
  std::string root_, rel_;
  OpenFolder folder_;
  std::string key_;
  bool open_ = false;
};

// Copies `key` from one side to the other through the Trash-on-replace placement.
Result<bool> copy_key(SideFolders& from, SideFolders& to, const std::string& key,
                      const ConsoleFn& console) {
  const std::string parent = parent_key(key);
  // Two sides, two caches: the source folder is opened on its own, the target one is kept.
  std::vector<std::string> names = rel_path_names(from.rel_of(parent));
  OpenFolder source;
  if (auto ec = platform::open_folder_beneath(from.root(), names, false, source))
    return make_error(os_error_text(from.path_of(parent), ec));
  // Missing folders on the target side are made here, which lets a sync copy "x/y.txt" to a side
  // that has no "x".
  auto target = to.open(parent, true);
  if (!target.ok()) return make_error(target.error());
  PlaceOptions place;
  // A file already at the target goes to the Trash instead of being overwritten. A result of false
  // means that nothing was placed, and callers count only true.
  place.existing = ExistingTarget::trash;
  place.console = console;
  return place_copy({&source, from.path_of(parent), from.rel_of(parent)}, leaf_name(key),
                    {*target, to.path_of(parent), to.rel_of(parent)}, leaf_name(key), place);
}

std::string shown_key(std::string_view rel, const std::string& key) { return join_rel(rel, key); }

void say(const ConsoleFn& console, const std::string& line) {
  if (console) console(line);
}

// Turns changed keys into the folders to refresh, each once: with `rel` "docs", the keys "a/x",
// "a/y" and "b" give "docs" and "docs/a".
std::vector<std::string> parents_of(const std::set<std::string>& keys, std::string_view rel) {
  std::set<std::string> parents;
  for (const auto& key : keys) parents.insert(join_rel(rel, parent_key(key)));
  return {parents.begin(), parents.end()};
}

// Refuses when the folder listed at `rel` below `root` (with the identity `text`) is now another
// entry, or its folders above were swapped for links. A folder gone since is no mismatch: the run
// says what it says of a missing folder.
Status check_listed_folder(const std::string& root, const std::string& rel,
                           const std::optional<std::string>& text) {
  if (!text || text->empty()) return ok_status();
  std::vector<std::string> names = rel_path_names(rel);
  // The root has no entry in a folder above it within reach here, so it is not compared.
  if (names.empty()) return ok_status();
  // The last name is looked up from its parent instead of being opened, so a link now standing in
  // its place is seen as a link and refused.
  const std::string leaf = names.back();
  names.pop_back();
  fs::path shown(root);
  for (const auto& n : rel_path_names(rel)) shown /= n;
  OpenFolder parent;
  if (auto ec = platform::open_folder_beneath(root, names, false, parent))
    return ec == std::errc::no_such_file_or_directory ? ok_status()
                                                      : make_error(os_error_text(shown, ec));
  auto info = platform::entry_info_at(parent, leaf);
  if (!info) return ok_status();
  // An identity text that cannot be read counts as a mismatch: the run stops rather than go on
  // unchecked.
  const auto expected = platform::parse_identity_text(*text);
  if (!expected || info->kind != EntryKind::folder || info->device != expected->device ||
      info->inode != expected->inode)
    return make_error(shown.string() +
                      ": the folder changed since it was listed (another item stands there "
                      "now); nothing was done");
  return ok_status();
}

}  // namespace

Result<std::string> run_mirror_folder(const std::string& truth_root, const std::string& other_root,
                                      std::string_view rel_path, const ConsoleFn& console) {
  const std::string rel(rel_path);
  SideFolders truth(truth_root, rel), other(other_root, rel);
  // The truth side is opened without creating it and scanned before the other side is touched, so
  // a missing or unreadable truth folder leaves no new folder behind.
  auto truth_top = truth.open("", false);
  if (!truth_top.ok()) return make_error("Source of truth folder does not exist.");
  TreeScan t;
  scan_folder(**truth_top, "", t, console, truth.path_of(""));
  // Without this test a failed listing would look like an empty tree, and the other side's entries
  // like extras.
  if (!t.top_listed)
    return make_error("Source of truth folder cannot be read: " + truth.path_of("").string());
  auto other_top = other.open("", true);
  if (!other_top.ok()) return make_error(other_top.error());
  TreeScan o;
  scan_folder(**other_top, "", o, nullptr, other.path_of(""));
  // An unplugged drive leaves exactly this: an empty mount folder. Mirroring it would throw the
  // other side away.
  if (t.files.empty() && t.folders.empty() && (!o.files.empty() || !o.folders.empty()))
    return make_error("Source of truth folder is empty; nothing was changed.");

  std::uint64_t copied = 0, deleted = 0, skipped = 0;
  // Only reports and counts these folders; the loops over extras below are what leave their
  // counterparts alone.
  for (const std::string& key : t.unreadable) {
    if (key.empty()) continue;
    ++skipped;
    say(console, "Mirror skipped (unreadable on source of truth): " + shown_key(rel, key));
  }
  std::set<std::string> touched;  // keys whose parent folder changed on the other side
  // The other side's entries for truth keys, so that on a file system that folds letter case
  // the same entry met under another spelling is never taken for an extra.
  std::set<std::pair<std::uint64_t, std::uint64_t>> kept_ids;
  // Has to run once the entry is in place, because a copy can give the key a new inode. The
  // cleanup compares these device and inode pairs, not spellings.
  auto keep_id = [&](const std::string& key) {
    auto folder = other.open(parent_key(key), false);
    if (!folder.ok()) return;
    if (auto info = platform::entry_info_at(**folder, leaf_name(key)))
      kept_ids.insert({info->device, info->inode});
  };
  // Folders get their own pass so that empty ones are made too. Those that could not be read on
  // the truth side are also in this set and are made if missing.
  for (const std::string& key : t.folders) {  // parents sort before their children
    auto parent = other.open(parent_key(key), true);
    if (!parent.ok()) return make_error(parent.error());
    if (!platform::entry_info_at(**parent, leaf_name(key))) {
      if (auto ec = platform::make_child_folder(**parent, leaf_name(key)))
        return make_error(os_error_text(other.path_of(key), ec));
      touched.insert(key);
    }
    keep_id(key);
  }
  for (const auto& [key, facts] : t.files) {
    // All of size, minute and link state must agree for a skip. A file of the same size changed
    // within the same minute is therefore not copied.
    auto there = o.files.find(key);
    if (there != o.files.end() && there->second.size == facts.size &&
        there->second.minute == facts.minute && there->second.link == facts.link) {
      ++skipped;
      keep_id(key);
      continue;
    }
    auto placed = copy_key(truth, other, key, console);
    if (!placed.ok()) {
      // Earlier copies and new folders stay in place after a failure, so their index rows are
      // refreshed before the error is returned.
      refresh_index_folders(other_root, parents_of(touched, rel));
      return make_error(placed.error());
    }
    if (!*placed) continue;
    ++copied;
    touched.insert(key);
    keep_id(key);
    say(console,
        fmt::format("Mirror copy: {} -> {}", shown_key(rel, key), other.path_of(key).string()));
  }
  // Moves the extra `key` to the Trash unless it is gone or is a truth key's own entry.
  auto trash_extra = [&](const std::string& key, std::string_view line) -> Status {
    // If the parent cannot be opened there is nothing to move, and the run carries on.
    auto folder = other.open(parent_key(key), false);
    if (!folder.ok()) return ok_status();
    auto info = platform::entry_info_at(**folder, leaf_name(key));
    // Example on a file system that folds case: the truth holds "Photo.jpg" and the other side
    // listed "photo.jpg". Both names reach one entry, whose pair was kept, so the second spelling
    // is not trashed.
    if (!info || kept_ids.count({info->device, info->inode})) return ok_status();
    if (Status st = trash_entry(**folder, other.path_of(parent_key(key)), leaf_name(key)); !st.ok())
      return st;
    ++deleted;
    touched.insert(key);
    say(console, std::string(line) + shown_key(rel, key));
    return ok_status();
  };
  auto fail = [&](const std::string& error) -> Result<std::string> {
    refresh_index_folders(other_root, parents_of(touched, rel));
    return make_error(error);
  };
  for (const auto& [key, facts] : o.files) {
    // Below an unreadable truth folder a missing key proves nothing, so such files stay.
    if (t.files.count(key) || under_any(t.unreadable, key)) continue;
    if (Status st = trash_extra(key, "Mirror delete (moved to Trash): "); !st.ok())
      return fail(st.error());
  }
  std::vector<std::string> extra_folders;
  for (const std::string& key : o.folders)
    if (!t.folders.count(key) && !under_any(t.unreadable, key)) extra_folders.push_back(key);
  // Counts slashes to order folders deepest first: "a/b/c" (2), "a/b" (1), "a" (0). With "a"
  // first, its sub-folders would leave with it, be found gone on their turn and be missing from
  // the deleted count.
  auto depth = [](const std::string& key) { return std::count(key.begin(), key.end(), '/'); };
  std::stable_sort(extra_folders.begin(), extra_folders.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& key : extra_folders)
    if (Status st = trash_extra(key, "Mirror delete directory (moved to Trash): "); !st.ok())
      return fail(st.error());
  refresh_index_folders(other_root, parents_of(touched, rel));
  say(console, fmt::format("Mirror completed: {} copied, {} deleted, {} skipped.", copied, deleted,
                           skipped));
  return fmt::format("Analyzer mirror completed: {} copied, {} deleted, {} skipped.", copied,
                     deleted, skipped);
}

Result<std::string> run_sync_folder(const std::string& root_a, const std::string& root_b,
                                    std::string_view rel_path, const ConsoleFn& console) {
  const std::string rel(rel_path);
  SideFolders a(root_a, rel), b(root_b, rel);
  OpenFolder top_a, top_b;
  // Both folders must exist already: unlike the mirror, which makes the other folder, a sync
  // creates neither top folder.
  if (platform::open_folder_beneath(root_a, rel_path_names(rel), false, top_a))
    return make_error("Side A folder does not exist.");
  if (platform::open_folder_beneath(root_b, rel_path_names(rel), false, top_b))
    return make_error("Side B folder does not exist.");
  // Both scans are complete before the first copy, so files that the first loop brings to B are
  // not met again in the second.
  TreeScan files_a, files_b;
  scan_folder(top_a, "", files_a, console, a.path_of(""));
  scan_folder(top_b, "", files_b, console, b.path_of(""));
  std::uint64_t a_to_b = 0, b_to_a = 0, skipped = 0;
  std::set<std::string> touched_a, touched_b;
  auto finish_index = [&] {
    refresh_index_folders(root_a, parents_of(touched_a, rel));
    refresh_index_folders(root_b, parents_of(touched_b, rel));
  };
  // Copies one way unless the target, as it stands now, is newer than the source: on a file
  // system that folds letter case a key missing from one scan can still name a file there.
  auto copy_newer = [&](SideFolders& from, SideFolders& to, const std::string& key,
                        std::int64_t source_minute) -> Result<bool> {
    // Looks at the target as it is now. An entry of the same minute or newer stops the copy: for a
    // source at minute 100, one at 100 stays and one at 99 is replaced. A parent that cannot be
    // opened leaves the matter to the copy, which makes missing folders.
    auto folder = to.open(parent_key(key), false);
    if (folder.ok())
      if (auto info = platform::entry_info_at(**folder, leaf_name(key));
          info && minute_of(info->modified_sec) >= source_minute)
        return false;
    return copy_key(from, to, key, console);
  };
  for (const auto& [key, fa] : files_a.files) {
    // B's state below this folder is unknown, so the file is neither copied nor compared.
    if (under_any(files_b.unreadable, key)) {
      ++skipped;
      continue;
    }
    auto there = files_b.files.find(key);
    // Starts as a success with nothing copied, so branches that only skip pass the error test at
    // the end of the loop.
    Result<bool> done = false;
    if (there == files_b.files.end()) {
      done = copy_newer(a, b, key, fa.minute);
      if (done.ok() && *done) {
        ++a_to_b;
        touched_b.insert(key);
        say(console, "Sync missing B<-A: " + shown_key(rel, key));
      } else if (done.ok()) {
        ++skipped;
      }
    } else if (there->second.size == fa.size && there->second.minute == fa.minute) {
      ++skipped;
    } else if (fa.minute > there->second.minute) {
      // Minutes decide the direction: 101 on A against 100 on B copies A to B, and the replaced
      // file goes to the Trash.
      done = copy_key(a, b, key, console);
      if (done.ok() && *done) {
        ++a_to_b;
        touched_b.insert(key);
        say(console, fmt::format("Sync newer A->B: {} ({}m > {}m)", shown_key(rel, key), fa.minute,
                                 there->second.minute));
      }
    } else if (there->second.minute > fa.minute) {
      done = copy_key(b, a, key, console);
      if (done.ok() && *done) {
        ++b_to_a;
        touched_a.insert(key);
        say(console, fmt::format("Sync newer B->A: {} ({}m > {}m)", shown_key(rel, key),
                                 there->second.minute, fa.minute));
      }
    } else {
      // Reached when the minutes agree but the sizes differ: neither file is newer, so both are
      // left as they are.
      ++skipped;
    }
    if (!done.ok()) {
      finish_index();
      return make_error(done.error());
    }
  }
  // Shared keys were settled in the first loop; only those found on B alone remain.
  for (const auto& [key, fb] : files_b.files) {
    if (files_a.files.count(key)) continue;
    if (under_any(files_a.unreadable, key)) {
      ++skipped;
      continue;
    }
    auto done = copy_newer(b, a, key, fb.minute);
    if (!done.ok()) {
      finish_index();
      return make_error(done.error());
    }
    if (!*done) {
      ++skipped;
      continue;
    }
    ++b_to_a;
    touched_a.insert(key);
    say(console, "Sync missing A<-B: " + shown_key(rel, key));
  }
  finish_index();
  say(console,
      fmt::format("Sync completed: {} A->B, {} B->A, {} skipped.", a_to_b, b_to_a, skipped));
  return fmt::format("Analyzer sync completed: {} A->B, {} B->A, {} skipped.", a_to_b, b_to_a,
                     skipped);
}

Result<std::string> run_mirror_sync_request(const AnalyzerMirrorSyncRequest& request,
                                            SyncKind kind) {
  auto roots = resolve_task_roots(request.config.backup_paths, request.task_index.value_or(0));
  if (!roots.ok()) return make_error(roots.error());
  auto exact_rel = exact_text(request.rel_path.value_or(""), request.rel_path_key);
  if (!exact_rel.ok()) return make_error(exact_rel.error());
  const std::string rel = std::move(exact_rel).value();
  if (Status st = check_analyzer_rel_path(rel); !st.ok()) return make_error(st.error());
  auto guard = guard_operation(request.config, *roots, OperationNeeds{true});
  if (!guard.ok()) return make_error(guard.error());
  // Compared after the guard is taken and just before the run. `guard` stays alive until the
  // function returns, so it covers both the comparison and the run.
  if (Status st = check_listed_folder(roots->source, rel, request.source_identity); !st.ok())
    return make_error(st.error());
  if (Status st = check_listed_folder(roots->destination, rel, request.destination_identity);
      !st.ok())
    return make_error(st.error());
  const ConsoleFn console = [](const std::string& line) { emit_console_log(line); };
  // A sync treats both sides alike, so `request.side` is read only for a mirror.
  if (kind == SyncKind::sync)
    return run_sync_folder(roots->source, roots->destination, rel, console);
  std::string side = request.side;
  for (char& c : side)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The side names the truth: "destination" in any letter case copies toward the Source, and every
  // other word, the empty one too, copies toward the Destination.
  if (side == "destination")
    return run_mirror_folder(roots->destination, roots->source, rel, console);
  return run_mirror_folder(roots->source, roots->destination, rel, console);
}

}  // namespace kel::analyzer
