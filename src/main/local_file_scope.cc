/*
 * Turns folder patterns into root paths, then decides whether a requested path names a regular
 * file below one of them. Roots are stored after a purely lexical clean-up and resolved through
 * links again at each request. A root created or relinked later is therefore judged as it stands
 * then.
 */
#include "main/local_file_scope.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace kel::shell {
namespace fs = std::filesystem;
namespace {

fs::path cache_home() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return x;
  fs::path home = platform::home_dir();
  return home.empty() ? fs::path() : home / ".cache";
}

// Compares whole path components, so /a/bc is not inside /a/b. A ".." is not interpreted, hence
// both paths must already be canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();  // strictly below the root
}

}  // namespace

LocalFileScope::LocalFileScope(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

LocalFileScope LocalFileScope::from_patterns(const std::vector<std::string>& patterns) {
  std::vector<fs::path> roots;
  for (std::string pattern : patterns) {
    if (pattern.size() >= 3 && pattern.ends_with("/**")) pattern.resize(pattern.size() - 3);
    auto slash = pattern.find('/');
    std::string head = pattern.substr(0, slash);
    std::string tail = slash == std::string::npos ? std::string() : pattern.substr(slash + 1);
    fs::path base;
    if (head == "$CACHE") {
      base = cache_home();
    } else if (head == "$LOCALDATA") {
      base = platform::local_data_dir().parent_path();
    } else if (head == "$HOME") {
      base = platform::home_dir();
    } else if (!head.empty() || slash != 0) {
      continue;
    }
    if (slash == 0) base = "/";
    // Without this skip, an unresolved base joined to the tail would give a relative root, later
    // resolved against the working directory.
    if (base.empty()) continue;
    roots.push_back((base / tail).lexically_normal());
  }
  return LocalFileScope(std::move(roots));
}

std::optional<fs::path> LocalFileScope::allow(std::string_view requested) const {
  fs::path p(requested);
  if (requested.empty() || !p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  for (const auto& root : roots_) {
    fs::path real_root = fs::canonical(root, ec);
    // A root that cannot be resolved now is passed over; the others can still match.
    if (ec) continue;
    if (inside(real_root, real)) return real;
  }
  return std::nullopt;
}

}  // namespace kel::shell
