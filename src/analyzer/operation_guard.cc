#include "analyzer/operation_guard.h"

#include <filesystem>
#include <optional>

#include "backup/destination_guard.h"
#include "platform/folder_beneath.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;

std::optional<DestinationIdentity> recorded_identity(const BackupConfig& config,
                                                     const std::string& destination) {
  for (const BackupPath& task : config.backup_paths)
    if (task.destination == destination) return task.destination_identity;
  return std::nullopt;
}

// Component-wise: "/a/b" lies inside "/a", "/a/bc" does not.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto below = platform::names_below(outer, inner);
  return below.has_value();
}

}  // namespace

Result<OperationGuard> guard_operation(const BackupConfig& config, const TaskRoots& roots,
                                       OperationNeeds needs) {
  auto connected = backup::check_destination_connected(roots.destination,
                                                       recorded_identity(config, roots.destination),
                                                       backup::current_mount_surroundings());
  if (!connected.ok()) return make_error(connected.error());
  for (const std::string* root : {&roots.source, &roots.destination}) {
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) return make_error("Folder does not exist: " + *root);
  }
  if (needs.roots_apart) {
    if (Status st = backup::check_distinct_roots(roots.source, roots.destination); !st.ok())
      return make_error(st.error());
    std::error_code ec1, ec2;
    const fs::path source = fs::canonical(roots.source, ec1);
    const fs::path destination = fs::canonical(roots.destination, ec2);
    if (ec1 || ec2) return make_error(std::string(kRootsOverlap));
    if (lies_inside(source, destination) || lies_inside(destination, source))
      return make_error(std::string(kRootsOverlap));
  }
  auto locks = backup::lock_destinations({roots.destination});
  if (!locks.ok()) return make_error(locks.error());
  OperationGuard guard;
  guard.locks_ = std::make_unique<backup::DestinationLocks>(std::move(locks).value());
  return guard;
}

}  // namespace kel::analyzer
