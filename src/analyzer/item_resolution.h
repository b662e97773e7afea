#pragma once
// From a request to the exact paths it names. The checks run in a fixed order (task, folder,
// names, side), so the first fault of a request is the one reported, and nothing on disk has been
// looked at when any of them fails.

#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/analyzer_requests.h"
#include "analyzer/analyzer_side.h"
#include "analyzer/task_roots.h"
#include "platform/folder_beneath.h"
#include "shared/result.h"

namespace kel::analyzer {

// The full path of the one entry an item request names on its side.
Result<std::filesystem::path> resolve_analyzer_item(const AnalyzerItemRequest& request);

// The same entry as its side's root, the checked folder ("" for the root) and name.
struct ItemBeneathRoot {
  std::string root;
  std::string folder;
  std::string name;
  // Folder and name joined by "/".
  std::string rel() const { return folder.empty() ? name : folder + "/" + name; }
};
Result<ItemBeneathRoot> resolve_analyzer_item_beneath(const AnalyzerItemRequest& request);

// What an operation request names: the roots, the folder (checked, "" for the roots), the checked
// names and the side as read.
struct ResolvedOperation {
  TaskRoots roots;
  std::string rel_path;
  std::vector<std::string> names;  // exact bytes
  // One per name when the page sent them: the identity the item was listed with.
  std::vector<std::optional<platform::EntryIdentity>> identities;
  // A copy's: the identity each target entry had, where one was listed.
  std::vector<std::optional<platform::EntryIdentity>> target_identities;
};
// Task, folder and names (the exact bytes of `name_keys` when sent; a name shown with U+FFFD
// without its key is refused, as it may stand for another name); the caller reads `side` its
// own way.
Result<ResolvedOperation> resolve_analyzer_operation(const AnalyzerOperationRequest& request);

// The exact bytes a page meant: those of `key` (Base64) when sent, else `shown`, which is refused
// when it holds U+FFFD, as it may then stand for another name.
Result<std::string> exact_text(const std::string& shown, const std::optional<std::string>& key);

}  // namespace kel::analyzer
