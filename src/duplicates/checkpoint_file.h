#pragma once
// The checkpoint file ".duplicate_checkpoint.json" directly inside a scan root.

#include <filesystem>
#include <optional>

#include "duplicates/duplicate_records.h"
#include "shared/result.h"

namespace kel::duplicates {

std::filesystem::path checkpoint_path(const std::filesystem::path& canonical_root);

// Writes the checkpoint in its indented form through a temporary sibling renamed over the file,
// so a reader finds the old checkpoint or the new one, never a part. Returns the system's message
// on failure; the previous file then stays.
Status write_duplicate_checkpoint(const std::filesystem::path& canonical_root,
                                  const DuplicateScanCheckpoint& checkpoint);

// Deletes the root's checkpoint file; a missing file is an error too (callers ignore it).
Status remove_duplicate_checkpoint(const std::filesystem::path& canonical_root);

// The root's checkpoint when the file exists, is at most 64 MiB of UTF-8 text and parses;
// nothing otherwise. Never changes the file.
std::optional<DuplicateScanCheckpoint> read_checkpoint_file(
    const std::filesystem::path& canonical_root);

// Whether `name`, met directly inside a scan root, is the checkpoint file or one of its
// temporary siblings: the scan's own state, never counted as a file of the root.
bool is_checkpoint_file_name(std::string_view name);

}  // namespace kel::duplicates
