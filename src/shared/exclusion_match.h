#pragma once
// Exclusion patterns and how one is matched against a path below a task root. Both the backup
// scan and the file index use this one test.
//
// A pattern holding "*" or "?" is a wildcard pattern, any other a plain pattern. Patterns are
// trimmed, "\" is read as "/", and letter case never matters (full Unicode lower-casing).
// - Paths are split at "/" only; "\" in a path is part of a name (in a pattern it reads as "/").
// - A wildcard pattern excludes when it matches the whole relative path, the item's name, or any
//   one "/"-piece of the path; "*" is any run of bytes, "?" exactly one byte.
// - A plain pattern excludes when it equals a whole component of the path (a run of components
//   when it holds "/"): "Logs" leaves out logs/x and a/Logs/b, never blogs/x.
// Only the part below the root is tested, so where a task's root lies never excludes the task.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

// The built-in pattern of the folders a disk check leaves behind: it matches a component that is
// "FOUND." followed by digits (FOUND.000), never names like Foundation.
inline constexpr std::string_view kCheckDiskPattern = "FOUND.nnn";

// True for the program's own working files inside a user's folder: a destination's lock file
// (".kelvorant.lock") and the temporary files of copies, uploads and checks in progress
// (".<name>...kelvorant.tmp", ".kelvorant-part-...", ".kelvorant-upload-...",
// ".kelvorant-write-test-..."). Letter case does not matter. Such a file is never the user's.
bool is_program_working_file(std::string_view name);

// The 19 built-in patterns in their fixed order. Built once per process; shared read-only.
const std::vector<std::string>& default_exclusion_patterns();

// True when some pattern of `patterns` excludes `rel_path`, a path below a task root ("" for the
// root itself), when its name is one of the program's working files (is_program_working_file),
// or when one of
// its components is a Trash folder (".Trash", ".Trash-1000"), whatever the list.
// Bytes that are not valid UTF-8 are read as U+FFFD.
bool matches_exclusion(std::string_view rel_path, std::span<const std::string> patterns);

// A list prepared once for a scan that tests many files of folders it has already let through.
// When every pattern can only match a path through one of its names taken alone (plain patterns
// without "/", wildcards without "/" or "?" whose letters form one run: "Logs", "*.tmp",
// "~$*"), a file with an ASCII name is judged from that name: none of its folder's names
// matched, or the folder would have been left out. Other files and lists take the full test.
class FileExclusionTest {
 public:
  explicit FileExclusionTest(std::span<const std::string> patterns);

  // matches_exclusion(rel_path, patterns) for a file `rel_path` (its folder's path below the task
  // root, "/", its name) whose folder's path that test did not exclude.
  bool excludes(std::string_view rel_path) const;

  bool judges_by_name() const { return by_name_; }

 private:
  std::vector<std::string> patterns_;  // as given, for the full test
  std::vector<std::string> plain_;     // lower-cased
  // A lower-cased pattern with its literal ends: a name that lacks them cannot match it, and
  // most names are turned away by those two compares.
  struct Wildcard {
    std::string pattern;
    std::size_t prefix = 0;  // bytes before the first "*" or "?"
    std::size_t suffix = 0;  // bytes after the last "*" or "?"
  };
  std::vector<Wildcard> wildcard_;
  bool check_disk_ = false;
  bool by_name_ = false;
};

// Full Unicode lower-casing of UTF-8 text; invalid bytes become U+FFFD.
std::string exclusion_lower(std::string_view text);

}  // namespace kel
