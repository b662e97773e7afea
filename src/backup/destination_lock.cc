#include "backup/destination_lock.h"

#include <set>
#include <system_error>

#include "index_store/index_paths.h"
#include "shared/data_dir.h"

namespace kel::backup {

std::filesystem::path destination_lock_path(const std::string& destination) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(destination, ec);
  if (ec) absolute = std::filesystem::absolute(destination, ec).lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return app_data_dir() / "locks" / (index_store::blake3_hex(text).substr(0, 24) + ".lock");
}

Result<DestinationLocks> lock_destinations(const std::vector<std::string>& destinations) {
  DestinationLocks locks;
  std::set<std::filesystem::path> seen;
  for (const auto& destination : destinations) {
    const auto path = destination_lock_path(destination);
    if (!seen.insert(path).second) continue;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string error;
    auto lock = platform::FileLock::try_acquire(path, error);
    if (lock) {
      locks.held_.push_back(std::move(lock));
    } else if (error.empty()) {
      return make_error(std::string(kBackupAlreadyRunning));
    }
  }
  return locks;
}

}  // namespace kel::backup
