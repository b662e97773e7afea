#pragma once
// The checks every analyzer operation that writes or trashes passes before it touches a file:
// both roots exist (they are never created), the Destination's recorded volume is mounted, the
// two roots are apart where both are written or read as trees (by device and inode, so bind
// mounts and links are seen), and no backup is writing the Destination. The guard holds the
// Destination's lock, and the lock of each root that duplicate removal takes too, until it is
// destroyed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/task_roots.h"
#include "backup/destination_lock.h"
#include "platform/file_lock.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::analyzer {

inline constexpr std::string_view kRootsOverlap =
    "Source and Destination overlap: one folder lies inside the other";

struct OperationNeeds {
  // Copy, mirror and sync read one root as a tree while writing the other: the two real folders
  // must be apart (not the same, neither inside the other).
  bool roots_apart = false;
};

class OperationGuard {
 public:
  OperationGuard() = default;
  OperationGuard(OperationGuard&&) = default;
  OperationGuard& operator=(OperationGuard&&) = default;

 private:
  friend Result<OperationGuard> guard_operation(const BackupConfig&, const TaskRoots&,
                                                OperationNeeds);
  std::unique_ptr<backup::DestinationLocks> locks_;
  std::vector<std::unique_ptr<platform::FileLock>> root_locks_;
};

// Fails with "Folder does not exist: {root}", "Destination is not connected: {destination}",
// "Source and destination are the same folder", the overlap text above, or "Backup already
// running" (the Destination's lock is held elsewhere; never waited for).
Result<OperationGuard> guard_operation(const BackupConfig& config, const TaskRoots& roots,
                                       OperationNeeds needs);

}  // namespace kel::analyzer
