/*
 * Implements the sorted file map, the building of search items and the JSON forms of the records.
 * The map's lookups are binary searches, so every way of adding entries must leave the vector
 * sorted by path with no path twice. Bulk loading restores that order once at the end, while
 * single insertions find their place first. The JSON functions nest: the snapshot's form calls the
 * folder's, which calls the file entry's.
 */
#include "index_store/records.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "index_store/search_key.h"

namespace kel::index_store {

namespace {

// Compares through a view, so a lookup need not build a std::string for its key.
bool key_before(const FileEntryMap::value_type& item, std::string_view key) {
  return std::string_view(item.first) < key;
}

}  // namespace

// Takes entries in any order. With b=1, a=2, b=3 the stable sort gives a=2, b=1, b=3; Keep::last
// then leaves a=2, b=3 and Keep::first leaves a=2, b=1. The sort must be stable, or "first" and
// "last" would lose their meaning among equal paths.
void FileEntryMap::assign_unsorted(container items, Keep keep) {
  auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // Input already in order, such as rows read sorted, skips the sort.
  if (!std::is_sorted(items.begin(), items.end(), by_key))
    std::stable_sort(items.begin(), items.end(), by_key);
  // Equal paths now sit side by side in their given order.
  auto same = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  // The second vector is built only when a path really occurs twice.
  if (std::adjacent_find(items.begin(), items.end(), same) != items.end()) {
    container unique;
    unique.reserve(items.size());
    for (auto& item : items) {
      if (!unique.empty() && unique.back().first == item.first) {
        if (keep == Keep::last) unique.back().second = std::move(item.second);
        continue;
      }
      unique.push_back(std::move(item));
    }
    items = std::move(unique);
  }
  // A vector grown by doubling holds up to twice what it uses, a million files at a time.
  if (items.capacity() - items.size() > items.size() / 8) items.shrink_to_fit();
  items_ = std::move(items);
}

FileEntryMap::iterator FileEntryMap::lower_bound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key, key_before);
}

FileEntryMap::const_iterator FileEntryMap::lower_bound(std::string_view key) const {
  return std::lower_bound(items_.begin(), items_.end(), key, key_before);
}

FileEntryMap::iterator FileEntryMap::find(std::string_view key) {
  auto at = lower_bound(key);
  // The lower bound is the first path not before the key, which may be a different path or the
  // end, so both are checked.
  return at != items_.end() && at->first == key ? at : items_.end();
}

FileEntryMap::const_iterator FileEntryMap::find(std::string_view key) const {
  auto at = lower_bound(key);
  return at != items_.end() && at->first == key ? at : items_.end();
}

FileIndexEntry& FileEntryMap::at(std::string_view key) {
  auto found = find(key);
  // Unlike operator[], which adds an empty entry for an unknown path, this throws and leaves the
  // map as it was.
  if (found == items_.end()) throw std::out_of_range("FileEntryMap::at");
  return found->second;
}

const FileIndexEntry& FileEntryMap::at(std::string_view key) const {
  auto found = find(key);
  if (found == items_.end()) throw std::out_of_range("FileEntryMap::at");
  return found->second;
}

// Leaves an existing entry untouched and returns it with false. Any insertion may move the
// vector's elements, so iterators and references taken earlier must not be used afterwards.
std::pair<FileEntryMap::iterator, bool> FileEntryMap::emplace(std::string key,
                                                              FileIndexEntry entry) {
  // Files mostly come in path order: the end is tried first.
  if (items_.empty() || items_.back().first < key) {
    items_.emplace_back(std::move(key), std::move(entry));
    return {items_.end() - 1, true};
  }
  auto at = lower_bound(key);
  if (at != items_.end() && at->first == key) return {at, false};
  return {items_.emplace(at, std::move(key), std::move(entry)), true};
}

std::pair<FileEntryMap::iterator, bool> FileEntryMap::insert_or_assign(std::string key,
                                                                       FileIndexEntry entry) {
  // An empty entry goes in first because `emplace` takes its argument by value and would use up
  // the real one even when the path already exists.
  auto [at, inserted] = emplace(std::move(key), {});
  at->second = std::move(entry);
  return {at, inserted};
}

FileEntryMap::size_type FileEntryMap::erase(std::string_view key) {
  auto found = find(key);
  if (found == items_.end()) return 0;
  items_.erase(found);
  return 1;
}

// For the name "Report.PDF" at "Docs/Report.PDF" this gives nameLower "report.pdf", ext "pdf",
// parentRelPath "Docs" and its normalized form "docs". An item at the top level has an empty
// parent. Folders get an extension too: "v1.2" has "2".
SearchIndexItem make_search_item(std::string_view name, std::string_view rel_path, bool is_folder,
                                 uint64_t size, int64_t modified_minute) {
  SearchIndexItem item;
  item.name = std::string(name);
  item.nameLower = unicode_lower(name);
  item.nameNormalized = normalize_search_key(name);
  item.ext = name_extension(name);
  item.relPath = std::string(rel_path);
  item.relPathNormalized = normalize_search_key(rel_path);
  item.parentRelPath = parent_rel_path(rel_path);
  item.parentRelPathNormalized = normalize_search_key(item.parentRelPath);
  item.itemType = is_folder ? "DIR" : "FILE";
  item.size = size;
  item.modifiedMinute = modified_minute;
  return item;
}

void to_json(nlohmann::json& j, const SearchIndexItem& i) {
  j = nlohmann::json{{"name", i.name},
                     {"nameLower", i.nameLower},
                     {"nameNormalized", i.nameNormalized},
                     {"ext", i.ext},
                     {"relPath", i.relPath},
                     {"relPathNormalized", i.relPathNormalized},
                     {"parentRelPath", i.parentRelPath},
                     {"parentRelPathNormalized", i.parentRelPathNormalized},
                     {"itemType", i.itemType},
                     {"size", i.size},
                     {"modifiedMinute", i.modifiedMinute}};
}

void to_json(nlohmann::json& j, const FileIndexEntry& e) {
  j = nlohmann::json{{"size", e.size}, {"modifiedMinute", e.modifiedMinute}};
  // An absent hash is written as null, so the key is there for every file.
  j["quick_hash"] = e.quick_hash ? nlohmann::json(*e.quick_hash) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& j, const FolderIndexMeta& m) {
  // Started as an object because a default json value is null, which is what a folder without
  // files would otherwise show.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [k, v] : m.fileMap) files[k] = v;
  j = nlohmann::json{{"time", m.time},
                     {"size", m.size},
                     {"filesCount", m.filesCount},
                     {"childFolders", m.childFolders},
                     {"fileMap", std::move(files)}};
}

// The folders come from an unordered map, but nlohmann's default object sorts its keys, so their
// order in the output does not depend on hashing. Search items keep the order of their vector.
void to_json(nlohmann::json& j, const BackupIndexDatabase& d) {
  nlohmann::json folders = nlohmann::json::object();
  for (const auto& [k, v] : d.folders) folders[k] = v;
  j = nlohmann::json{{"indexVersion", d.indexVersion},
                     {"createdAt", d.createdAt},
                     {"folders", std::move(folders)},
                     {"searchItems", d.searchItems}};
}

void to_json(nlohmann::json& j, const IndexedChild& c) {
  j = nlohmann::json{{"name", c.name},
                     {"rel_path", c.rel_path},
                     {"size", c.size},
                     {"modified_minute", c.modified_minute},
                     {"is_folder", c.is_folder}};
}

}  // namespace kel::index_store
