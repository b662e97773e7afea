#pragma once
// Copying one item (file, link or whole folder) between folders opened beneath their roots, and
// putting the copy in place of what stands at the target. Nothing is ever overwritten in place:
// the copy is made under a hidden temporary name beside the target, checked, and only then
// renamed to the target's name; what stood there goes (to a version, the Trash or away) only
// once the copy is complete. Links are copied as links and never followed; FIFOs, sockets and
// devices are skipped with a console line (opening a FIFO would block for ever).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_beneath.h"
#include "shared/result.h"

namespace kel::analyzer {

// A hidden name beside `name` for a copy in progress; unique in this process, left out by every
// scan (it ends in ".kelvorant.tmp") and never longer than a name may be.
std::string temp_sibling_name(std::string_view name);

// The system's text for a failed call on `path`: "{path}: {message} (os error {n})".
std::string os_error_text(const std::filesystem::path& path, std::error_code ec);

// What happens to an entry that already stands at the target.
enum class ExistingTarget {
  refuse,   // the copy fails; nothing is touched
  version,  // renamed to a timestamped version; surplus versions go to the Trash
  remove,   // removed for good once the copy is in place (no versions kept)
  trash,    // moved to the Trash, then the copy takes its name
};

struct PlaceOptions {
  ExistingTarget existing = ExistingTarget::refuse;
  // For `version`: a folder keeps `max_ver` versions, a file `max_ver` - 1.
  std::uint32_t max_ver = 0;
  // The stamp of a version made now ("%Y.%m.%d_%H.%M.%S"); the local time when empty.
  std::function<std::string()> version_stamp;
  // Where console lines go (skipped entries); nothing when empty.
  std::function<void(const std::string&)> console;
};

// One side of a copy: a folder opened beneath its root, its path (for texts and the Trash) and
// its path below the root ("" for the root), for the index.
struct PlacedFolder {
  const platform::OpenFolder* folder = nullptr;
  std::filesystem::path path;
  std::string rel_path;
};

// Copies the entry `name` of `from` to `target_name` in `to`. False (and nothing done) when the
// entry is of a kind that is never copied. `copied_folders` receives the path below `to`'s root
// of every folder the copy made, for the index.
Result<bool> place_copy(const PlacedFolder& from, std::string_view name, const PlacedFolder& to,
                        std::string_view target_name, const PlaceOptions& options,
                        std::vector<std::string>* copied_folders = nullptr);

// Moves `name` of the open `folder`, whose path is `folder_path`, to the Trash, after checking
// that the path still leads to that very folder and, with `expected`, that the entry is still
// the one listed. The Trash's message on failure.
Status trash_entry(const platform::OpenFolder& folder, const std::filesystem::path& folder_path,
                   std::string_view name,
                   const std::optional<platform::EntryIdentity>& expected = {});

// The components of a checked relative folder path ("" gives none).
std::vector<std::string> rel_path_names(std::string_view rel_path);

// `rel_path` and `name` joined with "/" ("" and a name give the name).
std::string join_rel(std::string_view rel_path, std::string_view name);

}  // namespace kel::analyzer
