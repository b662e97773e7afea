/*
 * Asks the index store for a root's snapshot, passing the legacy file's path along, and turns a
 * failure into an empty result without its error text.
 */
#include "analyzer/root_index_snapshot.h"

#include <filesystem>
#include <string>

#include "index_store/snapshot_load.h"

namespace kel::analyzer {

std::optional<index_store::BackupIndexDatabase> load_root_index_snapshot(std::string_view root) {
  std::filesystem::path legacy =
      std::filesystem::path(std::string(root)) / std::string(index_store::kLegacyIndexFileName);
  auto snapshot = index_store::load_volume_snapshot(root, legacy);
  if (!snapshot.ok()) return std::nullopt;
  return std::move(snapshot).value();
}

}  // namespace kel::analyzer
