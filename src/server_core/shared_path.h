#pragma once
// Client paths of every LAN server, turned into places under the shared root. Names are Linux
// names: "/" is the only separator, while "\" and ":" are ordinary characters. A path never
// leaves the shared root: the resolvers say where it landed, and the callers act only on
// `inside` (writers) or `inside` and `root` (readers).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/confined_root.h"

namespace kel::server {

enum class PathTag {
  kInside,   // an entry below the root; `rel` names it
  kRoot,     // the shared root itself (an empty path, "/")
  kInvalid,  // a ".." step, a NUL or one of the program's working files: names nothing
  kEscaped,  // leads out of the root through a link: names nothing
};

struct SharedPath {
  PathTag tag = PathTag::kInvalid;
  std::string rel;  // plain names joined by "/", for kInside only

  // Readers may list or open it.
  bool readable() const { return tag == PathTag::kInside || tag == PathTag::kRoot; }
  // Writers may create, change, move or delete it: never the root, never a refused path.
  bool writable() const { return tag == PathTag::kInside; }
};

// "%XX" gives that byte; a "%" not followed by two hex digits stays as written; "+" stays "+".
// Bytes that are not UTF-8 become U+FFFD. A decoded NUL is kept, so the resolvers refuse it.
std::string percent_decode_path(std::string_view text);

// Joins `relative` below the root: empty and "." components are dropped; "..", a NUL or a
// component that is one of the program's working files (shared/exclusion_match.h) makes it
// kInvalid; nothing left is kRoot; a place reached through a link out of the root (for a path that
// does not exist yet, through its nearest existing folder) is kEscaped.
SharedPath safe_join_under_root(std::string_view relative, const platform::ConfinedRoot& root);

// A client's path: relative to the root, or absolute and inside the root as configured or in its
// canonical form (that prefix is taken off, component by component). Leading "/" are dropped.
SharedPath resolve_request_path(std::string_view client_path, const platform::ConfinedRoot& root);

// A decoded request target (share and WebDAV servers): leading "/" dropped, then joined.
SharedPath resolve_share_path(std::string_view target, const platform::ConfinedRoot& root);

// True for the root and for an inside entry that exists (links inside followed).
bool path_exists(const platform::ConfinedRoot& root, const SharedPath& path);

}  // namespace kel::server
