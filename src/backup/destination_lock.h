#pragma once
// One backup session per destination, across processes: a session holds a lock file for each of
// its destinations (in the data folder, named from the destination's path) until it ends. The
// system drops the locks of a process that dies, so no stale lock outlives its holder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "shared/result.h"

namespace kel::backup {

inline constexpr std::string_view kBackupAlreadyRunning = "Backup already running";

// The locks of one session; released when destroyed.
class DestinationLocks {
 public:
  DestinationLocks() = default;
  DestinationLocks(DestinationLocks&&) = default;
  DestinationLocks& operator=(DestinationLocks&&) = default;
  void release() { held_.clear(); }

 private:
  friend Result<DestinationLocks> lock_destinations(const std::vector<std::string>& destinations);
  std::vector<std::unique_ptr<platform::FileLock>> held_;
};

// The lock file of a destination: data folder / "locks" / a hash of its absolute, normalised path.
std::filesystem::path destination_lock_path(const std::string& destination);

// Takes every destination's lock without waiting. Fails with "Backup already running" when
// another session holds one of them (none is kept then). A lock file that cannot be created does
// not stop the backup: that destination simply goes unguarded.
Result<DestinationLocks> lock_destinations(const std::vector<std::string>& destinations);

}  // namespace kel::backup
