#pragma once
// The records in which the file index hands its content to the rest of the system: the in-memory
// snapshot of one root (BackupIndexDatabase of FolderIndexMeta of FileIndexEntry), search items,
// and listing rows.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel::index_store {

// A text that may be absent, one pointer wide. A snapshot holds one per file and almost all are
// absent: std::optional<std::string> would take 40 bytes of every entry for them.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  OptionalText(const char* text) : OptionalText(std::string(text)) {}
  OptionalText(const std::optional<std::string>& text) {
    if (text) text_ = std::make_unique<std::string>(*text);
  }
  OptionalText(const OptionalText& other)
      : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  void reset() { text_.reset(); }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const OptionalText& a, std::string_view b) {
    return a.has_value() && *a == b;
  }
  friend bool operator==(const OptionalText& a, const char* b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<std::string> text_;
};

struct FileIndexEntry {
  uint64_t size = 0;
  int64_t modifiedMinute = 0;
  OptionalText quick_hash;

  bool operator==(const FileIndexEntry&) const = default;
};
// A million of these sit in each snapshot a run holds.
static_assert(sizeof(FileIndexEntry) <= 24);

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
