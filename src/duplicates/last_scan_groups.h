#pragma once
// The groups of the last finished scan of each canonical root, kept in memory for the life of the
// process, so a removal can refuse a file that the scan never paired or whose every other copy
// is gone: whatever a page sends (stale, from a second window, a whole group), the last copy of
// a file stays.

#include <filesystem>
#include <string_view>

#include "duplicates/duplicate_records.h"

namespace kel::duplicates {

// Replaces what is kept for `response.source_root` by the groups of `response`.
void remember_scan_groups(const DuplicateScanResponse& response);

// Forgets every root (tests).
void forget_scan_groups();

// Whether `path_text` (a canonical path) is a member of a group of the last scan of `root_text`
// and some other member of that group still stands on disk as a regular file of the group's
// size, checked now, links not followed.
bool another_copy_remains(std::string_view root_text, std::string_view path_text);

}  // namespace kel::duplicates
