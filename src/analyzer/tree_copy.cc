/*
 * Copies an entry under a temporary name in the target folder, then brings it to its final name by
 * renames. place_copy drives the work: copy_entry_as_new builds the copy, calling itself for
 * folders, and the ExistingTarget choice decides how an entry already there makes room. The steps
 * act on open folders and single names; full paths serve the messages and the Trash. For versions,
 * rename_to_version moves the old entry aside before the copy takes its name, and prune_versions
 * trims the surplus afterwards.
 */
#include "analyzer/tree_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "backup/copy_with_versions.h"
#include "platform/dir_list.h"
#include "platform/file_copy.h"
#include "platform/trash.h"
#include "platform/tree_beneath.h"
#include "shared/local_time.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::OpenFolder;

constexpr std::string_view kTempSuffix = ".kelvorant.tmp";
// Also bounds how far a version's name may run ahead of the clock: at most 119 steps past the
// first stamp.
constexpr int kVersionNameAttempts = 120;

std::string now_stamp() {
  return format_local_time(std::chrono::system_clock::now(), "%Y.%m.%d_%H.%M.%S");
}

void say(const PlaceOptions& options, const std::string& line) {
  if (options.console) options.console(line);
}

// Handed unchanged through the whole recursion. copied_folders may be null, when the caller wants
// no list.
struct CopyWalk {
  const PlaceOptions& options;
  std::vector<std::string>* copied_folders;
};

// Copies `name` of `from` to the new entry `new_name` of `to`. `shown` is the source's path,
// `rel` the new entry's path below the target root for the index.
Result<bool> copy_entry_as_new(const OpenFolder& from, std::string_view name, const fs::path& shown,
                               const OpenFolder& to, std::string_view new_name,
                               const std::string& rel, CopyWalk& walk) {
  auto info = platform::entry_info_at(from, name);
  if (!info)
    return make_error(
        os_error_text(shown, std::make_error_code(std::errc::no_such_file_or_directory)));
  switch (info->kind) {
    case EntryKind::file: {
      auto outcome = platform::copy_to_new_file_at(from, name, to, new_name);
      if (outcome.error) return make_error(os_error_text(shown, outcome.error));
      // A missing error code is not enough: 900 bytes written of 1000 fail the copy, and with it
      // the whole folder it belongs to.
      if (outcome.target_size != outcome.source_size)
        return make_error(fmt::format("{}: the copy holds {} of {} bytes", shown.string(),
                                      outcome.target_size, outcome.source_size));
      return true;
    }
    case EntryKind::symlink:
      if (auto ec = platform::copy_link_at(from, name, to, new_name))
        return make_error(os_error_text(shown, ec));
      return true;
    // Not an error: inside a folder the walk goes on with the next entry, while for the top entry
    // place_copy hands this false to its caller.
    case EntryKind::other:
      say(walk.options, "Skipped (not a file, folder or link): " + shown.string());
      return false;
    case EntryKind::folder:
      break;
  }
  OpenFolder source;
  if (auto ec = platform::open_child_folder(from, name, source))
    return make_error(os_error_text(shown, ec));
  // Made first and then opened, so that the children are created through the open folder and not
  // by a path.
  if (auto ec = platform::make_child_folder(to, new_name))
    return make_error(os_error_text(shown, ec));
  OpenFolder target;
  if (auto ec = platform::open_child_folder(to, new_name, target))
    return make_error(os_error_text(shown, ec));
  // Recorded before the children, so a parent stands ahead of its subfolders: "a", then "a/b".
  if (walk.copied_folders) walk.copied_folders->push_back(rel);
  std::vector<platform::DirEntry> entries;
  // An entry that cannot be read is passed over: the folder is copied with what can be read.
  if (!platform::list_open_folder(source, entries, false)) {
    for (const auto& entry : entries) {
      // Only an error stops the walk; the false of a skipped child is passed over. rel grows from
      // the final target name, so the list does not show the temporary one.
      auto placed = copy_entry_as_new(source, entry.name, shown / entry.name, target, entry.name,
                                      join_rel(rel, entry.name), walk);
      if (!placed.ok()) return make_error(placed.error());
    }
  }
  // Set after the children are in, because creating entries in a folder changes its modification
  // time.
  platform::set_modified_at(to, new_name, info->modified_sec, 0);
  return true;
}

// Renames `from` to a free version name of `target_name` in `folder`; one second later is tried
// while a name is taken, so two copies within one second keep both versions.
Result<std::string> rename_to_version(const OpenFolder& folder, std::string_view target_name,
                                      const backup::FileNameParts& parts,
                                      const PlaceOptions& options, const fs::path& shown) {
  // An empty stamp, whether from the caller's function or from next_version_stamp, ends the loop
  // with the "no free version name" error.
  std::string stamp = options.version_stamp ? options.version_stamp() : now_stamp();
  for (int attempt = 0; attempt < kVersionNameAttempts && !stamp.empty(); ++attempt) {
    const std::string version = parts.stem + "_" + stamp + parts.ext;
    // The rename itself finds out whether the name is free, which leaves no gap between a check
    // and its use. Only file_exists leads to another try; other errors end the search.
    auto ec = platform::rename_at(folder, target_name, version, false);
    if (!ec) return version;
    if (ec != std::errc::file_exists) return make_error(os_error_text(shown, ec));
    stamp = backup::next_version_stamp(stamp);
  }
  return make_error(shown.string() + ": no free version name");
}

// Moves the versions of `parts` beyond the newest `keep` (by modification minute) to the Trash.
Status prune_versions(const PlacedFolder& to, const backup::FileNameParts& parts, bool folders,
                      std::size_t keep) {
  std::vector<platform::DirEntry> entries;
  if (auto error = platform::list_open_folder(*to.folder, entries, false))
    return make_error(to.path.string() + ": " + *error);
  struct Version {
    std::string name;
    std::int64_t minute;
  };
  std::vector<Version> versions;
  for (const auto& entry : entries) {
    // Versions are counted among their own sort: folders for a folder, everything else for a file
    // or link.
    if ((entry.kind == EntryKind::folder) != folders) continue;
    if (backup::stamp_of_version(entry.name, parts).empty()) continue;
    auto info = platform::entry_info_at(*to.folder, entry.name);
    // An entry without info gets minute 0, as does a time before 1970, so both sort among the
    // oldest. 125 seconds give minute 2.
    const std::int64_t sec = info ? info->modified_sec : 0;
    versions.push_back({entry.name, sec >= 0 ? sec / 60 : 0});
  }
  // Newest first, so the surplus starts at index keep: with keep 2 and minutes 30, 20 and 10, only
  // the last one goes. The stable sort leaves versions of the same minute in the order they were
  // listed.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return a.minute > b.minute; });
  for (std::size_t i = keep; i < versions.size(); ++i)
    if (Status st = trash_entry(*to.folder, to.path, versions[i].name); !st.ok()) return st;
  return ok_status();
}

}  // namespace

// The atomic counter keeps the names apart when several threads copy to the same target name.
std::string temp_sibling_name(std::string_view name) {
  static std::atomic<std::uint32_t> counter{0};
  const std::string mark = fmt::format(".{:08x}-{}", backup::backup_temp_token(), ++counter);
  // Room for ".", the mark and the suffix within one name.
  const std::size_t room = platform::kMaxNameBytes - 1 - mark.size() - kTempSuffix.size();
  // Only the name is cut; mark and suffix stay whole. With an eight-digit token and counter 7 the
  // mark takes 11 bytes, so with the dot and the 14 bytes of the suffix the name gets
  // kMaxNameBytes - 26.
  std::string kept(name.substr(0, std::min(room, name.size())));
  return "." + kept + mark + std::string(kTempSuffix);
}

std::string os_error_text(const fs::path& path, std::error_code ec) {
  // Links are never followed: the system's "Too many levels of symbolic links" would only
  // puzzle the user.
  if (ec.value() == ELOOP && ec.category() == std::generic_category())
    return fmt::format(
        "{}: a link stands on this path where a folder is needed; links are never "
        "followed, so nothing was written there (delete the link to go on)",
        path.string());
  return fmt::format("{}: {} (os error {})", path.string(), ec.message(), ec.value());
}

std::vector<std::string> rel_path_names(std::string_view rel_path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are dropped: "a//b/" gives "a" and "b". After a closing slash start equals the
  // size, and that last pass adds nothing and ends the loop.
  while (start <= rel_path.size() && !rel_path.empty()) {
    const std::size_t slash = rel_path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel_path.size() : slash;
    if (end > start) out.emplace_back(rel_path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// An empty side adds no slash, so an entry of the root is "name" and not "/name".
std::string join_rel(std::string_view rel_path, std::string_view name) {
  if (rel_path.empty()) return std::string(name);
  if (name.empty()) return std::string(rel_path);
  return std::string(rel_path) + "/" + std::string(name);
}

Status trash_entry(const OpenFolder& folder, const fs::path& folder_path, std::string_view name,
                   const std::optional<platform::EntryIdentity>& expected) {
  const fs::path path = folder_path / std::string(name);
  if (!platform::path_is_open_folder(folder_path, folder))
    return make_error(path.string() + ": its folder changed during the operation; not moved");
  // Renamed from the folder already open, so no link put on the path since can redirect it.
  if (auto error = platform::move_to_trash_at(folder, name, path, expected))
    return make_error(path.string() + ": " + *error);
  return ok_status();
}

// True means that the copy stands under target_name. When the entry is skipped, or a step before
// the copy's final rename fails, copied_folders is back at the length it came with.
Result<bool> place_copy(const PlacedFolder& from, std::string_view name, const PlacedFolder& to,
                        std::string_view target_name, const PlaceOptions& options,
                        std::vector<std::string>* copied_folders) {
  const fs::path shown = from.path / std::string(name);
  const fs::path target_path = to.path / std::string(target_name);
  const std::string temp = temp_sibling_name(target_name);
  CopyWalk walk{options, copied_folders};
  // The caller may gather several copies in one list, so discard cuts off only what this call
  // added: 5 folders before and 3 new ones go back to 5.
  const std::size_t folders_before = copied_folders ? copied_folders->size() : 0;
  // The target is looked at only after the copy is made, which keeps the time between that look
  // and the rename short. A refusal therefore comes after the full work of copying.
  auto copied = copy_entry_as_new(*from.folder, name, shown, *to.folder, temp,
                                  join_rel(to.rel_path, target_name), walk);
  auto discard = [&] {
    platform::remove_tree_at(*to.folder, temp);
    if (copied_folders) copied_folders->resize(folders_before);
  };
  // A folder copy that broke off halfway has left a partial tree under the temporary name, so
  // failures need the discard as well.
  if (!copied.ok() || !*copied) {
    discard();
    return copied;
  }
  auto existing = platform::entry_info_at(*to.folder, target_name);
  if (existing) {
    const bool was_folder = existing->kind == EntryKind::folder;
    switch (options.existing) {
      case ExistingTarget::refuse:
        discard();
        return make_error(os_error_text(target_path, std::make_error_code(std::errc::file_exists)));
      case ExistingTarget::version: {
        // A folder's version is its whole name and the stamp; a file's keeps its extension last.
        // A file's version name is the backup engine's own, a long stem cut as it cuts it.
        const backup::FileNameParts parts =
            was_folder ? backup::FileNameParts{std::string(target_name), ""}
                       : backup::version_name_parts(target_name);
        auto version = rename_to_version(*to.folder, target_name, parts, options, target_path);
        if (!version.ok()) {
          discard();
          return make_error(version.error());
        }
        if (auto ec = platform::rename_at(*to.folder, temp, target_name, false)) {
          discard();
          return make_error(os_error_text(target_path, ec));
        }
        // With max_ver 3 a folder keeps 3 versions and a file 2, so the new file and its versions
        // together make 3.
        const std::size_t keep = was_folder ? options.max_ver : options.max_ver - 1;
        // The copy already has its name here, so a pruning error is reported without discarding
        // anything.
        if (Status st = prune_versions(to, parts, was_folder, keep); !st.ok())
          return make_error(st.error());
        return true;
      }
      case ExistingTarget::remove: {
        // The old entry steps aside under a second temporary name, because deleting a folder tree
        // can fail halfway. It is deleted only when the copy has taken the target name.
        const std::string old = temp_sibling_name(target_name);
        if (auto ec = platform::rename_at(*to.folder, target_name, old, false)) {
          discard();
          return make_error(os_error_text(target_path, ec));
        }
        if (auto ec = platform::rename_at(*to.folder, temp, target_name, false)) {
          // Tries to put the old entry back, so that the target name is not left empty when the
          // copy cannot take it.
          platform::rename_at(*to.folder, old, target_name, false);
          discard();
          return make_error(os_error_text(target_path, ec));
        }
        if (auto ec = platform::remove_tree_at(*to.folder, old))
          return make_error(os_error_text(to.path / old, ec));
        return true;
      }
      case ExistingTarget::trash: {
        const bool new_is_folder =
            platform::entry_info_at(*to.folder, temp).value_or(platform::EntryInfo{}).kind ==
            EntryKind::folder;
        // Tested before anything goes to the Trash: a folder and a non-folder do not replace each
        // other. Links count as non-folders, so a file may take a link's place.
        if (was_folder != new_is_folder) {
          discard();
          return make_error(os_error_text(
              target_path, std::make_error_code(was_folder ? std::errc::is_a_directory
                                                           : std::errc::not_a_directory)));
        }
        if (Status st = trash_entry(*to.folder, to.path, target_name); !st.ok()) {
          discard();
          return make_error(st.error());
        }
        // The name is free now, and the rename below is shared with the case where nothing stood
        // there.
        break;
      }
    }
  }
  // Does not replace: an entry that appeared since the look at the target makes this fail, and the
  // copy is discarded.
  if (auto ec = platform::rename_at(*to.folder, temp, target_name, false)) {
    discard();
    return make_error(os_error_text(target_path, ec));
  }
  return true;
}

}  // namespace kel::analyzer
