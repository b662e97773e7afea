#pragma once
// The `side` of an analyzer request: "source" or "destination" in any ASCII letter case, nothing
// else (no trimming, no abbreviations).

#include <optional>
#include <string>
#include <string_view>

#include "analyzer/task_roots.h"
#include "shared/result.h"

namespace kel::analyzer {

enum class Side { source, destination };

inline constexpr std::string_view kInvalidSide = "Invalid analyzer side.";

// The side, or "Invalid analyzer side.".
Result<Side> read_analyzer_side(std::string_view text);

// No side when absent (both sides); a given text must be a side.
Result<std::optional<Side>> read_optional_side(const std::optional<std::string>& text);

// The root of `side`.
const std::string& side_root(const TaskRoots& roots, Side side);

}  // namespace kel::analyzer
