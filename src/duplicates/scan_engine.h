#pragma once
// Finds the files of identical content below one scan root and returns them as groups filed in
// four categories. Phases, each named in its progress reports: "scanning" walks the whole root
// (listing order kept, links never followed, Trash folders left out) and buckets files by size;
// "hashing" gives each file that shares its size with another a quick key from three 64 KiB
// samples (files of at most 128 KiB are read once for both keys), or takes the key the file
// index holds for an unchanged file; "confirming" hashes the whole content of files sharing a
// quick key; "found" builds a group of every full key held by two distinct files (hard links and
// bind views of one file count once); "done" ends it.
//
// Quick keys go back into the root's index by targeted row updates, written in path order on a
// thread of their own while the scan reads on; the write-back ends before the final checkpoint. A checkpoint ".duplicate_checkpoint.json" in the root (temp then rename) is written at the
// first counted file, every 1000th and at the end, and removed after the closing report; a
// checkpoint read at the start only tells the opening report that an earlier scan was cut short:
// every scan walks the whole root and reports nothing on a checkpoint's word.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "duplicates/duplicate_records.h"
#include "duplicates/scan_file_reader.h"
#include "shared/event_sink.h"
#include "shared/result.h"

namespace kel::duplicates {

struct CanonicalRoot {
  std::filesystem::path path;  // absolute, every link resolved
  std::string text;            // `path` as valid UTF-8: the `source_root` of every record
};

// Fails with "Duplicate scan folder does not exist: {side_root}" when the side root is missing or
// not a folder (links followed), or with the system's message when it has no canonical path.
Result<CanonicalRoot> resolve_duplicate_scan_root(std::string_view side_root);

struct ScanSettings {
  ScanFileReader* reader = &system_scan_file_reader();
  // Quick keys written back to the index per transaction while the scan runs.
  std::size_t index_batch = 16384;
};

// Scans the side root. Fails only when the root cannot be resolved; then nothing is reported and
// no file is touched. `resume` is the request's checkpoint; without one the root's checkpoint
// file is read.
Result<DuplicateScanResponse> scan_duplicate_files(
    std::uint64_t task_index, std::string_view side_root, EventSink& sink,
    const std::optional<DuplicateScanCheckpoint>& resume, const ScanSettings& settings = {});

// Whether a checkpoint belongs to the scan root `root` and holds together: its `source_root` is
// the root text byte for byte, its `last_path` and every item lie below the root with a plain
// relative path that matches the item's `rel_path`, and every item has its group's size, which
// its group's fingerprint names. A checkpoint that fails any test is not used at all.
bool is_usable_checkpoint(const DuplicateScanCheckpoint& checkpoint, const CanonicalRoot& root);

}  // namespace kel::duplicates
