#pragma once
// The volume part of a path as text, the way a path names its drive or share.

#include <string>
#include <string_view>

namespace kel::backup {

// For a share path ("\\server\share\dir" or "//server/share/dir"): two backslashes, then the
// server and the share joined by one backslash ("\\server\share"; "\\server" when only a server
// is given). For any other path: the text of its first component (a drive prefix such as "D:",
// the root "/", ".", "..", or a folder name); the whole text when that is empty.
std::string volume_root_of(std::string_view path);

}  // namespace kel::backup
