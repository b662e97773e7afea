/*
 * Turns a client's path text into a path relative to a confined root, tagged as the root itself,
 * inside, escaped or invalid. resolve_request_path first removes the root's own folder from an
 * absolute path, while resolve_share_path takes the text as it is; both end in
 * safe_join_under_root. `rel` is filled only for kInside, so callers must look at the tag first.
 */
#include "server_core/shared_path.h"

#include <cerrno>
#include <vector>

#include "http/http_message.h"
#include "shared/exclusion_match.h"
#include "shared/utf8.h"

namespace kel::server {
namespace {

// Empty parts vanish: "/a//b/" gives "a" and "b". The views point into `path`, whose text must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The rest of `path` after `folder`, when `path` lies inside it component by component.
bool strip_folder(std::string_view path, const std::string& folder, std::string& rest) {
  // Both must be absolute. Comparing whole components keeps "/srv/database" from counting as
  // inside "/srv/data".
  if (folder.empty() || folder[0] != '/' || path.empty() || path[0] != '/') return false;
  auto mine = components(path);
  auto theirs = components(folder);
  if (mine.size() < theirs.size()) return false;
  for (std::size_t i = 0; i < theirs.size(); ++i)
    if (mine[i] != theirs[i]) return false;
  rest.clear();
  for (std::size_t i = theirs.size(); i < mine.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest.append(mine[i]);
  }
  return true;
}

}  // namespace

std::string percent_decode_path(std::string_view text) {
  // Repaired after decoding, since escapes such as %FF can produce bytes that are not UTF-8.
  return to_valid_utf8(http::percent_decode_lenient(text, false));
}

SharedPath safe_join_under_root(std::string_view relative, const platform::ConfinedRoot& root) {
  SharedPath out;
  for (std::string_view part : components(relative)) {
    if (part == ".") continue;
    // ".." is refused even where it would stay inside, as in "a/../b". A NUL would end the name
    // early in a system call.
    if (part == ".." || part.find('\0') != std::string_view::npos) return {PathTag::kInvalid, {}};
    // The program's lock and temporary files are no client's to read, list or change.
    if (is_program_working_file(part)) return {PathTag::kInvalid, {}};
    if (!out.rel.empty()) out.rel += '/';
    out.rel.append(part);
  }
  if (out.rel.empty()) return {PathTag::kRoot, {}};
  std::error_code ec = root.check_beneath(out.rel);
  // Only EXDEV means the path leaves the root. Other errors, such as a missing file, keep kInside,
  // so a path about to be created still resolves.
  out.tag = ec.value() == EXDEV ? PathTag::kEscaped : PathTag::kInside;
  if (out.tag == PathTag::kEscaped) out.rel.clear();
  return out;
}

SharedPath resolve_request_path(std::string_view client_path, const platform::ConfinedRoot& root) {
  std::string rest;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root.path(), ec);
  // Both spellings of the root are tried: if "/data" links to "/mnt/disk", then "/mnt/disk/a" and
  // "/data/a" both give "a". A path under neither is taken relative to the root.
  if (!(!ec && strip_folder(client_path, canonical.string(), rest)) &&
      !strip_folder(client_path, root.path().string(), rest)) {
    rest = std::string(client_path);
  }
  return safe_join_under_root(rest, root);
}

SharedPath resolve_share_path(std::string_view target, const platform::ConfinedRoot& root) {
  return safe_join_under_root(target, root);
}

bool path_exists(const platform::ConfinedRoot& root, const SharedPath& path) {
  if (path.tag == PathTag::kRoot) return true;
  if (path.tag != PathTag::kInside) return false;
  platform::ConfinedStat st;
  // stat returns an error code, which is false on success.
  return !root.stat(path.rel, st);
}

}  // namespace kel::server
