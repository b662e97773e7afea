#pragma once
// What a backup run leaves out: the built-in patterns, the user's patterns, and the two tests the
// scan applies (folders with matches_exclusion, files with is_skipped_source_file). Matching rules
// are those of shared/exclusion_match.h; patterns only ever see the part of a path below the
// task's source root.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/exclusion_match.h"

namespace kel::backup {

// The list of one run: read-only once built, shared by the run's tasks.
using ExclusionList = std::vector<std::string>;

// The built-in patterns, then each user pattern that is not blank once trimmed and not already in
// the list (ASCII letters compared without regard to case), trimmed but otherwise as written.
// "FOUND*", the earlier built-in that saved profiles still carry, is left out.
ExclusionList build_exclusion_list(const std::vector<std::string>& user_patterns);

// `path` relative to `root`, "/"-separated ("" for the root itself), compared component by
// component without touching the file system. A path not below the root is returned whole.
std::string path_below_root(const std::filesystem::path& root, const std::filesystem::path& path);

// True when a pattern of `list` excludes `path`, an item found under the task root `root`.
bool matches_exclusion(const std::filesystem::path& root, const std::filesystem::path& path,
                       const ExclusionList& list);

// True when the scan must leave out the file `path` under `root`: excluded by the list, a name
// that is missing, a name beginning with "._", or a versioned name (one that holds a version
// stamp). Names that are not valid UTF-8 are backed up like any other.
bool is_skipped_source_file(const std::filesystem::path& root, const std::filesystem::path& path,
                            const ExclusionList& list);

// The same for a file a listing found: `rel` is its path below the root, "/"-separated, ending
// in its name `name`. A scan knows both without putting the root back in front and taking it
// off again for every file.
bool is_skipped_listed_file(std::string_view rel, std::string_view name, const ExclusionList& list);

// The same with the list prepared once, for a file of a folder the scan did not exclude.
bool is_skipped_listed_file(std::string_view rel, std::string_view name,
                            const FileExclusionTest& test);

}  // namespace kel::backup
