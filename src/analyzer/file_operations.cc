/*
 * Copies or deletes chosen names of one folder, working through folders opened beneath the task
 * roots. The two copy directions differ in what may happen to a taken target name and share
 * copy_names, which checks the listed identities, places the items one by one and refreshes the
 * index folders that were touched. Deletion moves entries to the Trash one by one and then brings
 * the index in line. Items finished before a failure stay as they are, so the index is updated for
 * them before the error goes back.
 */
#include "analyzer/file_operations.h"

#include <fmt/format.h>

#include <filesystem>

#include "analyzer/index_follow.h"
#include "analyzer/tree_copy.h"
#include "backup/version_names.h"
#include "platform/folder_beneath.h"
#include "shared/console_log.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;
using platform::OpenFolder;

fs::path folder_path(const std::string& root, std::string_view rel_path) {
  fs::path path(root);
  for (const std::string& name : rel_path_names(rel_path)) path /= name;
  return path;
}

// Fills `out` with the opened folder, making missing folders only when `create` is set. The error
// text carries the full path; callers that can live with a missing folder drop it and keep just
// ok().
Status open_below(const std::string& root, std::string_view rel_path, bool create,
                  OpenFolder& out) {
  if (auto ec = platform::open_folder_beneath(root, rel_path_names(rel_path), create, out))
    return make_error(os_error_text(folder_path(root, rel_path), ec));
  return ok_status();
}

void console(const std::string& line) { emit_console_log(line); }

using Identities = std::vector<std::optional<platform::EntryIdentity>>;

// A list shorter than the names, such as the empty default, gives no identity for the rest, and
// check_listed then lets those items through.
std::optional<platform::EntryIdentity> nth(const Identities& identities, std::size_t i) {
  return i < identities.size() ? identities[i] : std::nullopt;
}

// Refuses an entry of `folder` that is no longer the one listed: another inode, size or time.
// Nothing to check where no identity was listed; an entry gone since is passed over as before.
Status check_listed(const PlacedFolder& folder, bool open, const std::string& name,
                    const std::optional<platform::EntryIdentity>& expected, std::string_view what) {
  if (!expected) return ok_status();
  // `open` must be tested first, since the folder pointer may lead to a folder that was never
  // opened. That case ends like a vanished entry: no info, so no objection.
  auto info = open ? platform::entry_info_at(*folder.folder, name) : std::nullopt;
  if (!info || platform::entry_identity(*info) == *expected) return ok_status();
  return make_error(fmt::format("{}: {} changed since it was listed; nothing was copied",
                                (folder.path / name).string(), what));
}

// Copies each name of `from` that exists there to the name `target_of` gives in `to`, stopping
// at the first failure; the index of `target_root` follows what was made either way. Returns
// how many items were copied.
// With listed identities, an item whose copied entry or replaced target is no longer the one
// listed refuses the run before anything is copied, and again just before its own copy.
Result<std::uint64_t> copy_names(const PlacedFolder& from, bool from_open, const PlacedFolder& to,
                                 const std::vector<std::string>& names, const PlaceOptions& place,
                                 std::string_view rel_path, const std::string& target_root,
                                 const std::function<std::string(const std::string&)>& target_of,
                                 const Identities& from_ids, const Identities& to_ids) {
  // Both identity lists are matched to `names` by position, so their order must be the same. The
  // target is looked up under the name target_of gives, not the listed one.
  auto check = [&](std::size_t i) -> Status {
    if (Status st = check_listed(from, from_open, names[i], nth(from_ids, i), "the copied item");
        !st.ok())
      return st;
    return check_listed(to, true, target_of(names[i]), nth(to_ids, i), "the item to be replaced");
  };
  // This full round comes before the first copy, so with three names and the third one changed,
  // the first two are not copied either.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (Status st = check(i); !st.ok()) return make_error(st.error());
  std::uint64_t copied = 0;
  // The shown folder is listed from the start, so it is refreshed even when no item is placed;
  // place_copy gets the list to add to.
  std::vector<std::string> touched{std::string(rel_path)};
  Status failure = ok_status();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A name missing on the copied side is passed over, as is every name of a missing folder.
    if (!from_open || !platform::entry_info_at(*from.folder, name)) continue;
    if (Status st = check(i); !st.ok()) {
      // From here on a failure leaves the loop instead of returning, because earlier items may
      // already be in place and the index refresh after the loop must still cover them.
      failure = st;
      break;
    }
    // The target name is asked for again at each copy, so names taken by earlier copies count. If
    // "a.txt" is chosen twice for a Source that already has it, the first copy becomes "a (1).txt"
    // and the second "a (2).txt".
    auto placed = place_copy(from, name, to, target_of(name), place, &touched);
    if (!placed.ok()) {
      failure = make_error(placed.error());
      break;
    }
    if (*placed) ++copied;
  }
  refresh_index_folders(target_root, touched);
  if (!failure.ok()) return make_error(failure.error());
  return copied;
}

}  // namespace

// Probes the disk until a name has no entry: with "photo.jpg" and "photo (1).jpg" present the
// answer is "photo (2).jpg". Nothing is reserved, so the answer holds only as long as nobody else
// takes the name.
std::string unique_target_name(const fs::path& folder, std::string_view name) {
  auto free = [&](const std::string& candidate) {
    return !platform::entry_info(folder / candidate).has_value();
  };
  if (free(std::string(name))) return std::string(name);
  const backup::FileNameParts parts = backup::split_file_name(name);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", parts.stem, n, parts.ext);
    if (free(candidate)) return candidate;
  }
}

Result<std::string> copy_items_to_destination(const TaskRoots& roots, std::string_view rel_path,
                                              const std::vector<std::string>& names,
                                              std::uint32_t max_ver, const CopyOptions& options,
                                              const Identities& source_ids,
                                              const Identities& destination_ids) {
  OpenFolder source, destination;
  // A Source folder that cannot be opened is no error: its names are all passed over and the run
  // ends with the "nothing copied" text. The Destination folder is needed, and is made even then.
  const bool source_open = open_below(roots.source, rel_path, false, source).ok();
  if (Status st = open_below(roots.destination, rel_path, true, destination); !st.ok())
    return make_error(st.error());
  PlaceOptions place;
  place.existing = max_ver >= 2 ? ExistingTarget::version : ExistingTarget::remove;
  place.max_ver = max_ver;
  place.version_stamp = options.version_stamp;
  place.console = console;
  // These records point at the two local folders above, which must therefore outlive the copy.
  // `from` may point at an unopened folder, which is why source_open travels with it.
  const PlacedFolder from{&source, folder_path(roots.source, rel_path), std::string(rel_path)};
  const PlacedFolder to{&destination, folder_path(roots.destination, rel_path),
                        std::string(rel_path)};
  auto copied = copy_names(
      from, source_open, to, names, place, rel_path, roots.destination,
      [](const std::string& name) { return name; }, source_ids, destination_ids);
  if (!copied.ok()) return make_error(copied.error());
  // Zero copies still count as success, with a text that tells the user so.
  if (*copied == 0) {
    return fmt::format(
        "Analyzer copy to Destination: nothing copied: none of the {} selected "
        "item(s) was found in Source or needed copying.",
        names.size());
  }
  return fmt::format("Analyzer copy to Destination success: {} item(s).", *copied);
}

Result<std::string> copy_items_to_source(const TaskRoots& roots, std::string_view rel_path,
                                         const std::vector<std::string>& names,
                                         const Identities& destination_ids) {
  OpenFolder source, destination;
  const bool destination_open = open_below(roots.destination, rel_path, false, destination).ok();
  if (Status st = open_below(roots.source, rel_path, true, source); !st.ok())
    return make_error(st.error());
  PlaceOptions place;
  // Targets are free names, so an existing entry is never expected here; refusing keeps a Source
  // item that appears after the name was chosen from being replaced.
  place.existing = ExistingTarget::refuse;
  place.console = console;
  const PlacedFolder from{&destination, folder_path(roots.destination, rel_path),
                          std::string(rel_path)};
  const PlacedFolder to{&source, folder_path(roots.source, rel_path), std::string(rel_path)};
  auto free_name = [&](const std::string& name) { return unique_target_name(to.path, name); };
  // No target identities are passed, because this direction has no listed item that it would
  // replace.
  auto copied = copy_names(from, destination_open, to, names, place, rel_path, roots.source,
                           free_name, destination_ids, {});
  if (!copied.ok()) return make_error(copied.error());
  if (*copied == 0) {
    return fmt::format(
        "Analyzer copy to Source: nothing copied: none of the {} selected "
        "item(s) was found in Destination or needed copying.",
        names.size());
  }
  return fmt::format("Analyzer copy to Source success: {} item(s).", *copied);
}

// Works through the names in order and stops at the first entry that cannot be moved. A folder
// that cannot be opened does not stop it: each name then counts as already gone, and only index
// rows are left to remove.
Result<std::string> run_analyzer_delete(
    const TaskRoots& roots, std::string_view rel_path, Side side,
    const std::vector<std::string>& names,
    const std::vector<std::optional<platform::EntryIdentity>>& identities) {
  const std::string& root = side_root(roots, side);
  const fs::path shown = folder_path(root, rel_path);
  OpenFolder folder;
  const bool folder_open = open_below(root, rel_path, false, folder).ok();
  std::vector<DeletedItem> targets;
  std::uint64_t moved = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const auto expected = i < identities.size() ? identities[i] : std::nullopt;
    DeletedItem item{join_rel(rel_path, name), false};
    // A link is an entry of its own here, broken or not: it goes itself, its target stays.
    auto info = folder_open ? platform::entry_info_at(folder, name) : std::nullopt;
    if (info) {
      item.folder = info->kind == platform::EntryKind::folder;
      // The item joins `targets` only after this succeeds, so on failure the index cleanup covers
      // the earlier names and not the one that is still in place.
      if (Status st = trash_entry(folder, shown, name, expected); !st.ok()) {
        // What went before stays in the Trash; the index follows those items.
        remove_deleted_from_index(root, rel_path, targets);
        return make_error(st.error());
      }
      ++moved;
    }
    // Names not found on disk are added too, so that rows left over from them can go from the
    // index.
    targets.push_back(std::move(item));
  }
  const std::size_t updated = remove_deleted_from_index(root, rel_path, targets);
  // Only a run that changed neither disk nor index is an error. With nothing moved but 5 stale
  // rows removed, the cleanup text is returned; with items moved and no index present, the success
  // text reports 0 index items.
  if (moved == 0 && updated == 0)
    return make_error(fmt::format("No matching item found to delete in {}.", shown.string()));
  if (moved > 0)
    return fmt::format(
        "Analyzer delete success: {} item(s) moved to Trash, {} index item(s) updated.", moved,
        updated);
  return fmt::format("Analyzer delete cleanup: {} stale index item(s) removed.", updated);
}

}  // namespace kel::analyzer
