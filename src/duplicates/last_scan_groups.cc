/*
 * Holds, for each root text, a snapshot of the groups in its last remembered scan and answers
 * which group a file belongs to. remember_scan_groups builds the snapshot without the lock and
 * puts it in place under the mutex. last_scan_group_of takes a shared pointer under the mutex and
 * searches after releasing it.
 */
#include "duplicates/last_scan_groups.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/item_identity.h"
#include "shared/base64.h"

namespace kel::duplicates {
namespace {

struct KeptScan {
  std::vector<std::vector<ScanMember>> groups;
  std::unordered_map<std::string, std::size_t> group_of;  // rel bytes -> index in `groups`
};

struct Store {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const KeptScan>, std::less<>> by_root;
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

void remember_scan_groups(const DuplicateScanResponse& response) {
  auto scan = std::make_shared<KeptScan>();
  for (const auto& category : response.categories) {
    for (const auto& group : category.groups) {
      std::vector<ScanMember> kept;
      for (const auto& item : group.items) {
        auto rel = base64_decode(item.key);
        // A key that does not decode falls back to the shown path, and an identity that does not
        // parse becomes a default one, so the member stays in its group.
        ScanMember member{
            rel ? std::move(*rel) : item.rel_path,
            platform::parse_identity_text(item.identity).value_or(platform::EntryIdentity{})};
        // The group is pushed after this loop, so the current size is its future index. The path
        // must be read before the member is moved.
        scan->group_of.emplace(member.rel, scan->groups.size());
        kept.push_back(std::move(member));
      }
      scan->groups.push_back(std::move(kept));
    }
  }
  std::lock_guard lock(store().mutex);
  store().by_root[response.source_root] = std::move(scan);
}

void forget_scan_groups() {
  std::lock_guard lock(store().mutex);
  store().by_root.clear();
}

std::optional<ScanGroupOf> last_scan_group_of(std::string_view root_text, std::string_view rel) {
  std::shared_ptr<const KeptScan> scan;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().by_root.find(root_text);
    if (it == store().by_root.end()) return std::nullopt;
    // The pointer keeps this snapshot alive if a newer scan replaces it meanwhile.
    scan = it->second;
  }
  auto found = scan->group_of.find(std::string(rel));
  if (found == scan->group_of.end()) return std::nullopt;
  ScanGroupOf out{scan->groups[found->second], 0};
  for (std::size_t i = 0; i < out.members.size(); ++i)
    if (out.members[i].rel == rel) out.self = i;
  return out;
}

}  // namespace kel::duplicates
