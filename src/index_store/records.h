#pragma once
// The records in which the file index hands its content to the rest of the system: the in-memory
// snapshot of one root (BackupIndexDatabase of FolderIndexMeta of FileIndexEntry), search items,
// and listing rows.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel::index_store {

struct FileIndexEntry {
  uint64_t size = 0;
  int64_t modifiedMinute = 0;
  std::optional<std::string> quick_hash;

  bool operator==(const FileIndexEntry&) const = default;
};

struct FolderIndexMeta {
  int64_t time = 0;   // modified minute of the folder
  uint64_t size = 0;  // bytes of the files directly in it
  uint64_t filesCount = 0;
  std::vector<std::string> childFolders;          // relative paths of direct sub-folders
  std::map<std::string, FileIndexEntry> fileMap;  // file path below the root -> entry
  // False when the contents above do not come from a listing of the folder (it could not be
  // read, or only its path is known); the index then does not answer for its contents.
  bool listed = true;

  bool operator==(const FolderIndexMeta&) const = default;
};

// The snapshot's name for the root folder.
inline constexpr std::string_view kRootFolderKey = "__ROOT_FILES__";

struct SearchIndexItem {
  std::string name;
  std::string nameLower;
  std::string nameNormalized;
  std::string ext;
  std::string relPath;
  std::string relPathNormalized;
  std::string parentRelPath;
  std::string parentRelPathNormalized;
  std::string itemType;  // "DIR" or "FILE"
  uint64_t size = 0;
  int64_t modifiedMinute = 0;

  bool operator==(const SearchIndexItem&) const = default;
};

struct BackupIndexDatabase {
  uint32_t indexVersion = 3;
  int64_t createdAt = 0;
  std::unordered_map<std::string, FolderIndexMeta> folders;
  std::vector<SearchIndexItem> searchItems;
};

// One row of a folder listing.
struct IndexedChild {
  std::string name;
  std::string rel_path;
  int64_t size = 0;
  int64_t modified_minute = 0;
  bool is_folder = false;

  bool operator==(const IndexedChild&) const = default;
};

// A search item for a folder or file with every derived field filled from name and relPath.
SearchIndexItem make_search_item(std::string_view name, std::string_view rel_path, bool is_folder,
                                 uint64_t size, int64_t modified_minute);

// JSON forms (keys as the field names).
void to_json(nlohmann::json& j, const SearchIndexItem& item);
void to_json(nlohmann::json& j, const FileIndexEntry& entry);
void to_json(nlohmann::json& j, const FolderIndexMeta& meta);
void to_json(nlohmann::json& j, const BackupIndexDatabase& db);
void to_json(nlohmann::json& j, const IndexedChild& child);

}  // namespace kel::index_store
