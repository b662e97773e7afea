/*
 * Turns the side text of a request into a Side and picks the matching root path, so callers never
 * compare side strings themselves.
 */
#include "analyzer/analyzer_side.h"

namespace kel::analyzer {
namespace {

// `lower` must already be lower case, since only `a` is folded. Lengths must agree too, so
// "Source" matches but "source " does not.
bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

Result<Side> read_analyzer_side(std::string_view text) {
  if (equals_ascii_nocase(text, "source")) return Side::source;
  if (equals_ascii_nocase(text, "destination")) return Side::destination;
  return make_error(std::string(kInvalidSide));
}

Result<std::optional<Side>> read_optional_side(const std::optional<std::string>& text) {
  if (!text) return std::optional<Side>{};
  auto side = read_analyzer_side(*text);
  if (!side.ok()) return make_error(side.error());
  return std::optional<Side>(*side);
}

const std::string& side_root(const TaskRoots& roots, Side side) {
  return side == Side::source ? roots.source : roots.destination;
}

}  // namespace kel::analyzer
