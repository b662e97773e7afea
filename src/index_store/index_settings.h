#pragma once
// The file index's tuning values (the `indexing` section of the application parameters).

#include <cstdint>
#include <string>

namespace kel::index_store {

struct IndexSettings {
  std::string database_folder = "index-v2";
  uint64_t busy_timeout_ms = 3000;
  uint32_t wal_auto_checkpoint_pages = 1000;
  uint64_t memory_cache_entries = 8;
  bool migrate_legacy_json = true;
  bool keep_legacy_json_backup = true;
};

// The settings in force: the application parameters' values unless a test overrides them.
IndexSettings index_settings();

// The database folder name after trimming white space; "index-v2" when nothing is left.
std::string index_database_folder(const IndexSettings& settings);

// Replaces the settings for the life of the object (tests only); restores the previous on exit.
class ScopedIndexSettings {
 public:
  explicit ScopedIndexSettings(IndexSettings settings);
  ~ScopedIndexSettings();
  ScopedIndexSettings(const ScopedIndexSettings&) = delete;
  ScopedIndexSettings& operator=(const ScopedIndexSettings&) = delete;

 private:
  bool had_previous_ = false;
  IndexSettings previous_;
};

}  // namespace kel::index_store
