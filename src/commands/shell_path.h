#pragma once
// The form of a path that a user recognises: internal long-path prefixes removed.

#include <filesystem>

namespace kel::commands {

// Drops a leading "\\?\" ("\\?\UNC\" or "\\?\unc\" become "\\"), then puts a backslash after a
// drive letter's colon when none follows ("C:x" becomes "C:\x"; a bare "C:" stays). Any other
// path comes back as it was. Bytes that are not UTF-8 become U+FFFD. Meant for display: the
// result is not for opening files, since a Linux name such as "a:b" would change.
std::filesystem::path to_shell_path(const std::filesystem::path& path);

}  // namespace kel::commands
