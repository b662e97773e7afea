/*
 * Validates the text of a request and only then builds a path from it. analyzer_path runs the
 * folder check and the name check before its first append, so a refused request yields an error
 * and never a partial path. The same name check serves whole lists, while the parent lookup
 * validates nothing and merely splits text.
 */
#include "analyzer/analyzer_path.h"

#include "analyzer/task_roots.h"

namespace kel::analyzer {
namespace {

// System calls take a path as a C string that ends at the first NUL, so text with one inside would
// name a different entry than the one checked.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Status check_analyzer_rel_path(std::string_view rel_path) {
  if (rel_path.empty()) return ok_status();
  if (holds_nul(rel_path)) return make_error(std::string(kInvalidPath));
  size_t start = 0;
  while (true) {
    size_t slash = rel_path.find('/', start);
    std::string_view segment = rel_path.substr(start, slash == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : slash - start);
    // A leading, trailing or doubled "/" shows up as an empty segment: "a/" splits into "a" and
    // "", and is refused.
    if (segment.empty() || segment == "." || segment == "..")
      return make_error(std::string(kInvalidPath));
    if (slash == std::string_view::npos) return ok_status();
    start = slash + 1;
  }
}

Status check_item_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || holds_nul(name) ||
      name.find('/') != std::string_view::npos)
    return make_error(std::string(kInvalidName));
  return ok_status();
}

Result<std::filesystem::path> analyzer_path(std::string_view root, std::string_view rel_path,
                                            std::optional<std::string_view> name) {
  if (holds_nul(root)) return make_error(std::string(kInvalidPath));
  if (Status s = check_analyzer_rel_path(rel_path); !s.ok()) return make_error(s.error());
  if (name) {
    if (Status s = check_item_name(*name); !s.ok()) return make_error(s.error());
  }
  std::filesystem::path out{std::string(root)};
  size_t start = 0;
  // Appending an absolute path with /= would replace the root; a checked segment cannot begin with
  // "/". An empty rel_path skips the loop and leaves the root as it is.
  while (!rel_path.empty()) {
    size_t slash = rel_path.find('/', start);
    // A checked segment holds no separator, so each append adds exactly one component.
    out /= std::string(rel_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (name) out /= std::string(*name);
  return out;
}

Result<std::vector<std::string>> checked_item_names(std::span<const std::string> names) {
  for (const std::string& n : names)
    if (Status s = check_item_name(n); !s.ok()) return make_error(s.error());
  return std::vector<std::string>(names.begin(), names.end());
}

std::string parent_folder_rel_path(std::string_view rel_path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = rel_path.find('/', start);
    std::string_view piece = rel_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_blank_text(piece)) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  // Written as i + 1 because size() - 1 would wrap around when no piece is left.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace kel::analyzer
