/*
 * Thins out stamped versions in destination trees. A walk gathers a tree's version files into
 * groups under the path of the file they belong to; each group is then sorted by modification
 * minute and cut from one end. The purge keeps the newest up to a limit, while the capacity
 * cleanup takes one file, the oldest, from each group. Both finish walking a destination before
 * deleting in it, and a failed removal ends the call before its central log line.
 */
#include "backup/version_purge.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "backup/copy_failure.h"
#include "backup/version_names.h"
#include "shared/central_log.h"
#include "shared/modified_minute.h"
#include "shared/utf8.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

// The stamp, then at most one extension, at the very end of the name; the leftmost such place
// counts, so a name stamped twice belongs to the once-stamped name.
const re2::RE2& version_suffix_regex() {
  // Group 1 is the stamp with its leading underscore, group 2 the optional extension.
  // "a_2024.03.07_14.05.09.tar.gz" does not match, as two extensions follow the stamp.
  static const re2::RE2 regex("(" + version_stamp_regex().pattern() + ")(\\.[^.]+)?$");
  return regex;
}

std::optional<std::string> base_name_with(const re2::RE2& regex, std::string_view name) {
  // A name that is not valid UTF-8 is never taken for a version here, so neither removal touches
  // it.
  if (!is_valid_utf8(name)) return std::nullopt;
  re2::StringPiece input(name.data(), name.size());
  re2::StringPiece groups[3];
  if (!regex.Match(input, 0, input.size(), re2::RE2::UNANCHORED, groups, 3)) return std::nullopt;
  // "report_2024.03.07_14.05.09.pdf" matches from offset 6, which leaves "report", and group 2
  // adds ".pdf". RE2 gives a group that took no part null data, which is how a missing extension
  // shows.
  std::string base(name.substr(0, static_cast<size_t>(groups[0].data() - input.data())));
  if (groups[2].data() != nullptr) base.append(groups[2].data(), groups[2].size());
  return base;
}

struct VersionFile {
  fs::path path;
  ModifiedMinute minute = 0;
};

// Versions keyed by the full path of their base file, each group in the order the walk met them.
using VersionGroups = std::map<fs::path, std::vector<VersionFile>>;

enum class LinkRule { files_through_links, plain_files_only };

VersionGroups collect_versions(const fs::path& root, const re2::RE2& regex, LinkRule rule) {
  VersionGroups groups;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code sec;
      // Asks about the entry itself, not a link's target, so a link back to a parent folder cannot
      // send the walk in circles.
      const auto own = entry.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(own)) {
        subfolders.push_back(entry.path());
        continue;
      }
      const bool is_file = rule == LinkRule::files_through_links
                               ? fs::is_regular_file(entry.status(sec)) && !sec
                               : fs::is_regular_file(own);
      if (!is_file) continue;
      auto base = base_name_with(regex, entry.path().filename().string());
      if (!base) continue;
      // A group is created together with its first file, so none is ever empty.
      groups[entry.path().parent_path() / *base].push_back(
          {entry.path(), modified_minute_or_zero(entry.path())});
    }
    // Depth first, in listing order.
    for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) pending.push_back(*s);
  }
  return groups;
}

// The error text of a failed removal; a file that vanished since the walk is a failure too.
std::optional<std::string> remove_file(const fs::path& p) {
  std::error_code ec;
  // fs::remove answers false with no error set when the file is missing, so the error is supplied
  // here.
  if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return os_error_text(ec);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> version_base_name(std::string_view name) {
  return base_name_with(version_suffix_regex(), name);
}

Result<std::uint64_t> purge_redundant_versions(const std::vector<std::string>& destinations,
                                               std::uint32_t max_ver) {
  const std::uint32_t keep = max_ver == 0 ? 1 : max_ver;
  const re2::RE2& regex = version_suffix_regex();
  if (!regex.ok()) return make_error(regex.error());

  std::uint64_t removed = 0;
  for (const auto& destination : destinations) {
    std::error_code ec;
    if (!fs::is_directory(destination, ec)) continue;
    auto groups = collect_versions(destination, regex, LinkRule::files_through_links);
    for (auto& [base, versions] : groups) {
      std::stable_sort(
          versions.begin(), versions.end(),
          [](const VersionFile& a, const VersionFile& b) { return a.minute > b.minute; });
      // A failed check reads as no base file, which lets one more version stay rather than one
      // fewer.
      std::error_code exists_ec;
      const std::uint32_t live = fs::exists(base, exists_ec) ? 1 : 0;
      if (versions.size() + live <= keep) continue;
      // keep is at least 1 and live at most 1, so the unsigned difference cannot wrap. With
      // max_ver 3, a base file and four versions, i starts at 2: the two newest stay and two go.
      for (size_t i = keep - live; i < versions.size(); ++i) {
        if (auto failed = remove_file(versions[i].path)) return make_error(*failed);
        ++removed;
      }
    }
  }
  append_central_log("PURGE VERSION: removed " + std::to_string(removed) +
                     " redundant historic layers");
  return removed;
}

Result<std::string> delete_oldest_version_layer(const std::string& destination) {
  constexpr std::string_view kNothing = "No historical version was found to delete.";
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) return std::string(kNothing);
  const re2::RE2& regex = version_suffix_regex();
  if (!regex.ok()) return make_error(regex.error());

  auto groups = collect_versions(destination, regex, LinkRule::plain_files_only);
  std::uint64_t deleted = 0;
  for (auto& [base, versions] : groups) {
    std::stable_sort(
        versions.begin(), versions.end(),
        [](const VersionFile& a, const VersionFile& b) { return a.minute < b.minute; });
    // The base file is not consulted: an only version is removed even when no base file is left.
    if (auto failed = remove_file(versions.front().path)) return make_error(*failed);
    ++deleted;
  }
  append_central_log("CAPACITY CLEANUP: removed " + std::to_string(deleted) +
                     " oldest historical files from " + destination);
  if (deleted == 0) return std::string(kNothing);
  return "Deleted the oldest historical layer: " + std::to_string(deleted) +
         " file(s) removed from " + destination + ".";
}

}  // namespace kel::backup
