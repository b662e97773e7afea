#pragma once
// Removing the duplicates a scan found: delete_duplicate_files moves chosen files to the Trash,
// create_duplicate_hardlinks replaces chosen files by hard links to the file kept from their
// group. Both act only on regular files inside the scanned folder, reached one folder at a time
// from the root without following any link and acted on relative to the folder so opened, one
// item at a time: a bad item is counted in `skipped` and described in `errors` and the rest go
// on. An item is the very file the scan showed (device, inode, size and time) or it is refused.
// One removal or linking runs on a root at a time, across windows and processes. A file is
// moved to the Trash only while another copy of its group (from the last scan of that folder: a
// different file with the identity that scan saw) still stands; a file is linked only when it
// still holds the keeper's bytes.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "duplicates/duplicate_records.h"
#include "duplicates/scan_engine.h"
#include "shared/result.h"

namespace kel::duplicates {

struct ValidTarget {
  std::filesystem::path path;      // canonical: absolute, every link resolved
  std::string text;                // `path` as shown in messages
  std::vector<std::string> below;  // the names of `path` below the root, the file's own last
};

// The canonical file a path sent by a page names, when that is a regular file inside `root`
// and the path as sent is not itself a link; else the error text for the reply.
Result<ValidTarget> validate_duplicate_target(const CanonicalRoot& root, std::string_view sent);

// The temporary name of a target named `name` during its replacement, for attempt 0, 1, 2, ...
std::string duplicate_temporary_name(std::string_view name, std::uint32_t attempt);

// The blocking body of delete_duplicate_files (console lines included), for paths as shown
// (the identity the last scan of the root saw is then required) or for targets a page sends back.
Result<DuplicateDeleteResponse> delete_duplicates_to_recycle_bin(
    std::string_view side_root, std::span<const std::string> paths);
Result<DuplicateDeleteResponse> delete_duplicate_targets_to_recycle_bin(
    std::string_view side_root, std::span<const DuplicateTarget> targets);

struct HardlinkSettings {
  // Called after a target's temporary link exists and before the target is checked a last time.
  std::function<void(std::string_view temporary_name)> before_last_check;
  // Called after a target's temporary link exists and before it replaces the target (tests).
  std::function<void(std::string_view temporary_name)> before_rename;
};

// The blocking body of create_duplicate_hardlinks (its summary line included).
Result<DuplicateHardlinkResponse> replace_duplicates_with_hardlinks(
    std::string_view side_root, std::span<const DuplicateHardlinkGroup> groups,
    const HardlinkSettings& settings = {});

commands::ArgDecl<DuplicateDeleteRequest> duplicate_delete_request_arg();
commands::ArgDecl<DuplicateHardlinkRequest> duplicate_hardlink_request_arg();

Result<commands::Json> delete_duplicate_files_command(const DuplicateDeleteRequest& request);
Result<commands::Json> create_duplicate_hardlinks_command(const DuplicateHardlinkRequest& request);

}  // namespace kel::duplicates
