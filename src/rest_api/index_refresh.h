#pragma once
// Keeps the shared folder's file index in step with a change a LAN client made, so the next
// listing or search from the index sees it.

#include <string_view>

#include "platform/confined_root.h"

namespace kel::rest {

// Re-reads the folder that holds `changed_rel` (a path below the root; links left out of the
// listing) and stores it in the root's index. Does nothing when the root has no index database
// yet: a single folder would make an index that answers for a tree it never saw. Every failure
// is ignored; the change stands.
void refresh_index_after_change(const platform::ConfinedRoot& root, std::string_view changed_rel);

}  // namespace kel::rest
