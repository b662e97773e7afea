#pragma once
// The groups of the last finished scan of each canonical root, kept in memory for the life of the
// process, so a removal can refuse a file that the scan never paired or whose every other copy
// is gone: whatever a page sends (stale, from a second window, a whole group), the last copy of
// a file stays. Each member is kept by its exact bytes below the root and the identity it had.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates/duplicate_records.h"
#include "platform/folder_beneath.h"

namespace kel::duplicates {

struct ScanMember {
  std::string rel;  // bytes below the root, "/"-joined
  platform::EntryIdentity identity;
};

struct ScanGroupOf {
  std::vector<ScanMember> members;
  std::size_t self = 0;  // the member asked about
};

// Replaces what is kept for `response.source_root` by the groups of `response`.
void remember_scan_groups(const DuplicateScanResponse& response);

// Forgets every root (tests).
void forget_scan_groups();

// The group of the last scan of `root_text` holding the file `rel`; nothing when that scan did
// not pair it (or there was none).
std::optional<ScanGroupOf> last_scan_group_of(std::string_view root_text, std::string_view rel);

}  // namespace kel::duplicates
