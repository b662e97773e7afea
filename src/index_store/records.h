#pragma once
// The records in which the file index hands its content to the rest of the system: the in-memory
// snapshot of one root (BackupIndexDatabase of FolderIndexMeta of FileIndexEntry), search items,
// and listing rows.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// A folder's files by path, in path order, as one flat vector: a snapshot holds a million files,
// and a tree node per file costs an allocation and 40 bytes each, and time to free them again.
// Built in bulk with `assign_unsorted` (sorted once); a single insertion keeps the order at the
// cost of a shift, which suits the few files added one by one.
class FileEntryMap {
 public:
  using key_type = std::string;
  using mapped_type = FileIndexEntry;
  using value_type = std::pair<std::string, FileIndexEntry>;
  using container = std::vector<value_type>;
  using iterator = container::iterator;
  using const_iterator = container::const_iterator;
  using size_type = std::size_t;
  // Which of several entries with one path stays when they come in bulk.
  enum class Keep { first, last };

  FileEntryMap() = default;
  FileEntryMap(std::initializer_list<value_type> items) { assign_unsorted(container(items)); }
  template <class Range>
    requires(!std::is_same_v<std::remove_cvref_t<Range>, FileEntryMap> &&
             requires(const Range& r) {
               r.begin()->first;
               r.begin()->second;
             })
  FileEntryMap(const Range& items) {  // NOLINT(google-explicit-constructor): any map of files
    container all;
    for (const auto& [key, entry] : items) all.emplace_back(key, entry);
    assign_unsorted(std::move(all));
  }
  FileEntryMap& operator=(std::initializer_list<value_type> items) {
    assign_unsorted(container(items));
    return *this;
  }

  // Replaces the contents with `items`, in any order.
  void assign_unsorted(container items, Keep keep = Keep::last);

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  FileIndexEntry& at(std::string_view key);
  const FileIndexEntry& at(std::string_view key) const;

  FileIndexEntry& operator[](std::string key) { return emplace(std::move(key), {}).first->second; }
  std::pair<iterator, bool> emplace(std::string key, FileIndexEntry entry);
  iterator emplace_hint(const_iterator, std::string key, FileIndexEntry entry) {
    return emplace(std::move(key), std::move(entry)).first;
  }
  std::pair<iterator, bool> insert_or_assign(std::string key, FileIndexEntry entry);
  iterator insert_or_assign(const_iterator, std::string key, FileIndexEntry entry) {
    return insert_or_assign(std::move(key), std::move(entry)).first;
  }
  iterator erase(const_iterator at) { return items_.erase(at); }
  size_type erase(std::string_view key);
  // Removes every entry `drop` holds true for, in one pass.
  template <class Pred>
  size_type erase_if(Pred drop) {
    return std::erase_if(items_, drop);
  }

  bool operator==(const FileEntryMap&) const = default;

 private:
  container items_;  // in path order, paths unique
};

struct FolderIndexMeta {
  int64_t time = 0;   // modified minute of the folder
  uint64_t size = 0;  // bytes of the files directly in it
  uint64_t filesCount = 0;
  std::vector<std::string> childFolders;          // relative paths of direct sub-folders
  FileEntryMap fileMap;  // file path below the root -> entry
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
