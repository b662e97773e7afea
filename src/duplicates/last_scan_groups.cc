#include "duplicates/last_scan_groups.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/folder_beneath.h"

namespace kel::duplicates {
namespace {

struct KeptGroup {
  std::uint64_t size = 0;
  std::vector<std::string> paths;
};

struct KeptScan {
  std::vector<KeptGroup> groups;
  std::unordered_map<std::string, std::size_t> group_of;  // path text -> index in `groups`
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
      KeptGroup kept{group.size, {}};
      for (const auto& item : group.items) {
        scan->group_of.emplace(item.path, scan->groups.size());
        kept.paths.push_back(item.path);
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

bool another_copy_remains(std::string_view root_text, std::string_view path_text) {
  std::shared_ptr<const KeptScan> scan;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().by_root.find(root_text);
    if (it == store().by_root.end()) return false;
    scan = it->second;
  }
  auto member = scan->group_of.find(std::string(path_text));
  if (member == scan->group_of.end()) return false;
  const KeptGroup& group = scan->groups[member->second];
  for (const auto& other : group.paths) {
    if (other == path_text) continue;
    auto info = platform::entry_info(other);
    if (info && info->kind == platform::EntryKind::file && info->size == group.size) return true;
  }
  return false;
}

}  // namespace kel::duplicates
