#include "index_store/records.h"

#include <nlohmann/json.hpp>

#include "index_store/search_key.h"

namespace kel::index_store {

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
  j["quick_hash"] = e.quick_hash ? nlohmann::json(*e.quick_hash) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& j, const FolderIndexMeta& m) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [k, v] : m.fileMap) files[k] = v;
  j = nlohmann::json{{"time", m.time},
                     {"size", m.size},
                     {"filesCount", m.filesCount},
                     {"childFolders", m.childFolders},
                     {"fileMap", std::move(files)}};
}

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
