#pragma once
// The one way an analyzer command turns a task root, a folder below it and an entry name into a
// path. "/" is the only separator; every other byte ("\", ":", blanks) belongs to a name, and
// names are used exactly as sent, never trimmed, so a request can only reach the entry it names.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::analyzer {

inline constexpr std::string_view kInvalidPath = "Invalid analyzer path.";
inline constexpr std::string_view kInvalidName = "Invalid item name.";

// A folder below a task root as pages send it: "" for the root, else "/"-joined segments none of
// which is empty, "." or "..", and no NUL anywhere. Anything else is "Invalid analyzer path.".
Status check_analyzer_rel_path(std::string_view rel_path);

// One entry name: not empty, ".", "..", and holding neither "/" nor NUL, else "Invalid item name.".
Status check_item_name(std::string_view name);

// `root` with the segments of `rel_path` and then `name` (when given) appended one component
// each, after both checks above; a root holding NUL is "Invalid analyzer path.". The result
// always lies at or below `root`. Looks at no file.
Result<std::filesystem::path> analyzer_path(std::string_view root, std::string_view rel_path,
                                            std::optional<std::string_view> name = std::nullopt);

// Every name checked; one bad entry refuses the whole list ("Invalid item name."). The names come
// back unchanged and in order.
Result<std::vector<std::string>> checked_item_names(std::span<const std::string> names);

// The folder that holds the item at `rel_path`: the text split at "/", pieces that are empty or
// white space only left out, the last remaining piece dropped, the rest joined with "/". The
// empty text for an item of the root. "a//b/" gives "a".
std::string parent_folder_rel_path(std::string_view rel_path);

}  // namespace kel::analyzer
