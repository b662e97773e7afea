#pragma once
// One backup session per destination, across processes and data folders: the lock lives in the
// destination itself (a hidden file the scans leave out), so every run that writes there sees
// it, whoever started it. A session also refuses a destination that lies inside, or contains,
// a destination another run holds. The system drops the locks of a process that dies, so no
// stale lock outlives its holder.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "shared/result.h"

namespace kel::backup {

inline constexpr std::string_view kBackupAlreadyRunning = "Backup already running";
inline constexpr std::string_view kDestinationLockName = ".kelvorant.lock";

// The locks of one session; released when destroyed.
class DestinationLocks {
 public:
  DestinationLocks() = default;
  DestinationLocks(DestinationLocks&&) = default;
  DestinationLocks& operator=(DestinationLocks&&) = default;
  void release() { held_.clear(); }

  // Takes the lock of `destination`, an existing folder, unless this session holds it already.
  // Fails with "Backup already running" (another run holds it), "Backup already running: …"
  // (it lies inside or contains a destination another run holds) or "Cannot lock destination:
  // {destination}: {error}" (no lock file can be made there; the run must not go on).
  Status ensure(const std::string& destination);

  // Whether this session holds the lock of `destination`.
  bool holds(const std::string& destination) const;

 private:
  friend Result<DestinationLocks> lock_destinations(const std::vector<std::string>& destinations);
  std::set<std::string> session_;  // the session's destinations, absolute and normalised
  std::set<std::string> locked_;
  std::vector<std::unique_ptr<platform::ByteLockFile>> held_;
};

// Whether `folder` holds the lock file of a destination whose run is under way (this process's
// own sessions included: ask DestinationLocks::holds about those). A run finds such folders while
// it walks its own destination and leaves them alone: a destination inside its own.
bool held_by_another_run(const platform::OpenFolder& folder);

// The destination as its lock knows it: absolute, links of its existing part resolved.
std::string destination_lock_key(const std::string& destination);

// Takes the lock of every destination that exists now, without waiting; a destination that does
// not exist yet is locked by the task (DestinationLocks::ensure) once it has made the folder.
// Fails as ensure does; no lock is kept then.
Result<DestinationLocks> lock_destinations(const std::vector<std::string>& destinations);

}  // namespace kel::backup
