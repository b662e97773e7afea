#include "analyzer/operation_guard.h"

#include <filesystem>
#include <optional>

#include "backup/destination_guard.h"
#include "platform/file_lock.h"
#include "platform/folder_beneath.h"
#include "platform/volumes.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;

std::optional<DestinationIdentity> recorded_identity(const BackupConfig& config,
                                                     const std::string& destination) {
  for (const BackupPath& task : config.backup_paths)
    if (task.destination == destination) return task.destination_identity;
  return std::nullopt;
}

}  // namespace

Result<OperationGuard> guard_operation(const BackupConfig& config, const TaskRoots& roots,
                                       OperationNeeds needs) {
  auto connected = backup::check_destination_connected(roots.destination,
                                                       recorded_identity(config, roots.destination),
                                                       backup::current_mount_surroundings());
  if (!connected.ok()) return make_error(connected.error());
  // A Destination standing where an unmounted disk belongs is the empty folder below it, even
  // for a task never backed up (no volume recorded).
  if (platform::disk_missing_at(roots.destination))
    return make_error("Destination is not connected: " + roots.destination);
  for (const std::string* root : {&roots.source, &roots.destination}) {
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) return make_error("Folder does not exist: " + *root);
  }
  if (needs.roots_apart) {
    if (Status st = backup::check_distinct_roots(roots.source, roots.destination); !st.ok())
      return make_error(st.error());
    // By device and inode of each root and the folders above it: a bind mount or a link can
    // give one folder two paths that no comparison of path texts would match.
    if (platform::folder_lies_within(roots.source, roots.destination) ||
        platform::folder_lies_within(roots.destination, roots.source))
      return make_error(std::string(kRootsOverlap));
  }
  auto locks = backup::lock_destinations({roots.destination});
  if (!locks.ok()) return make_error(locks.error());
  OperationGuard guard;
  guard.locks_ = std::make_unique<backup::DestinationLocks>(std::move(locks).value());
  // One destructive operation per root at a time, across windows and processes (duplicate
  // removal takes the same lock): both roots are locked in one order, so two operations with
  // the roots swapped cannot wait on each other.
  std::error_code ec1, ec2;
  std::vector<fs::path> ordered{fs::canonical(roots.source, ec1),
                                fs::canonical(roots.destination, ec2)};
  if (ec1 || ec2)
    return make_error("Folder does not exist: " + (ec1 ? roots.source : roots.destination));
  const auto key = [](const fs::path& root) {
    auto info = platform::entry_info(root);
    return info ? std::pair(info->device, info->inode) : std::pair<std::uint64_t, std::uint64_t>{};
  };
  if (key(ordered[1]) < key(ordered[0])) std::swap(ordered[0], ordered[1]);
  for (const fs::path& root : ordered) {
    // The same folder twice (a delete needs no distinct roots) is locked once.
    if (!guard.root_locks_.empty() && key(root) == key(ordered[0])) continue;
    std::string error;
    auto lock = platform::FileLock::lock_folder(root, true, error);
    if (!lock) return make_error(root.string() + ": " + error);
    guard.root_locks_.push_back(std::move(lock));
  }
  return guard;
}

}  // namespace kel::analyzer
