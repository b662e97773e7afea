#pragma once
// Where a root's index database lives and the keys under which its folders and files are stored.
// Every root is reduced to a volume identity text; its database file is named from a BLAKE3 hash
// of that text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes.h"

namespace kel::index_store {

// "__ROOT_FILES__" gives ""; otherwise "\" becomes "/" and leading and trailing "/" go.
// Case is kept: names on Linux are case-sensitive, so keys are too.
std::string normalize_index_rel_path(std::string_view rel_path);

// The number of "/"-separated components of the normalised key (empty ones inside count); 0 for "".
size_t index_rel_path_depth(std::string_view rel_path);

// The root as text, "\" to "/", trailing "/" removed, ASCII letters lower-cased (the `root`
// column of the volume row; not an identity, so folding is harmless here).
std::string normalize_root_key(std::string_view root);

// The identity of a root given the mounted volumes (pure; for tests and for callers that already
// hold the list). Forms: "network:{server}/{share}|root:{rest}" for //server/share texts and for
// roots on a network mount whose source names its server; "{kind}:{tag}:{fs}:{label}|root:{rest}"
// for a root on a listed volume; "path:{root}" otherwise.
std::string volume_identity_for_root(std::string_view root,
                                     const std::vector<platform::MountedVolume>& volumes);
// The same, with the machine's mounted volumes.
std::string volume_identity_for_root(std::string_view root);

// Lower-case hexadecimal BLAKE3 of a text.
std::string blake3_hex(std::string_view text);

// The folder that holds the index databases: data folder / database folder setting.
std::filesystem::path index_database_dir();
// The database file of a root: the first 24 hex digits of BLAKE3(identity) + ".sqlite3".
std::filesystem::path index_database_path(std::string_view root);
std::filesystem::path index_database_path_for_identity(std::string_view identity);

// Appends "{local time} | {message}" to index-recovery.log beside the databases. Never fails.
void append_index_recovery_log(std::string_view message);

}  // namespace kel::index_store
