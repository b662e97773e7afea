#include "backup/destination_lock.h"

#include <system_error>

#include "backup/copy_failure.h"
#include "platform/folder_beneath.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

// Byte 0 is the session's own lock; byte 1 says "a run writes inside": the holder of the
// destination takes it exclusively, a run inside takes it shared.
constexpr std::uint64_t kSessionByte = 0;
constexpr std::uint64_t kInsideByte = 1;

bool busy(std::error_code ec) { return ec == std::errc::resource_unavailable_try_again; }

}  // namespace

bool held_by_another_run(const platform::OpenFolder& folder) {
  std::error_code ec;
  auto file = platform::ByteLockFile::open(folder, kDestinationLockName, false, ec);
  return file && file->held_elsewhere(kSessionByte);
}

bool DestinationLocks::holds(const std::string& destination) const {
  return locked_.count(destination_lock_key(destination)) != 0;
}

std::string destination_lock_key(const std::string& destination) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(destination, ec), ec);
  if (ec) absolute = fs::absolute(destination, ec).lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Status DestinationLocks::ensure(const std::string& destination) {
  const std::string key = destination_lock_key(destination);
  if (locked_.count(key) != 0) return ok_status();
  auto cannot_lock = [&](std::error_code ec) {
    return make_error("Cannot lock destination: " + destination + ": " + os_error_text(ec));
  };
  std::vector<std::unique_ptr<platform::ByteLockFile>> taken;

  platform::OpenFolder folder;
  if (auto ec = platform::open_folder_beneath(key, {}, false, folder)) return cannot_lock(ec);
  std::error_code ec;
  auto own = platform::ByteLockFile::open(folder, kDestinationLockName, true, ec);
  if (!own) return cannot_lock(ec);
  if (auto lock_ec = own->try_lock(kSessionByte, true)) {
    if (busy(lock_ec)) return make_error(std::string(kBackupAlreadyRunning));
    return cannot_lock(lock_ec);
  }
  if (auto lock_ec = own->try_lock(kInsideByte, true)) {
    if (busy(lock_ec))
      return make_error(std::string(kBackupAlreadyRunning) + ": another run writes inside " +
                        destination);
    return cannot_lock(lock_ec);
  }
  taken.push_back(std::move(own));
  // A destination inside one another run holds: that run's lock file sits in an ancestor. Looked
  // for only once this run's own lock is taken: a run into an ancestor takes its lock before it
  // walks its destination, so of two runs starting together at least one sees the other.
  for (fs::path ancestor = fs::path(key).parent_path(); !ancestor.empty();
       ancestor = ancestor.parent_path()) {
    if (session_.count(ancestor.string()) == 0) {
      platform::OpenFolder folder;
      std::error_code ec;
      if (!platform::open_folder_beneath(ancestor, {}, false, folder)) {
        auto file = platform::ByteLockFile::open(folder, kDestinationLockName, false, ec);
        if (file) {
          if (busy(file->try_lock(kInsideByte, false)))
            return make_error(std::string(kBackupAlreadyRunning) + ": " + destination +
                              " lies inside " + ancestor.string() +
                              ", the destination of another run");
          taken.push_back(std::move(file));
        }
      }
    }
    if (ancestor == ancestor.root_path()) break;
  }

  for (auto& file : taken) held_.push_back(std::move(file));
  locked_.insert(key);
  return ok_status();
}

Result<DestinationLocks> lock_destinations(const std::vector<std::string>& destinations) {
  DestinationLocks locks;
  for (const auto& destination : destinations)
    locks.session_.insert(destination_lock_key(destination));
  for (const auto& destination : destinations) {
    std::error_code ec;
    if (!fs::is_directory(destination, ec)) continue;
    if (Status st = locks.ensure(destination); !st.ok()) return make_error(st.error());
  }
  return locks;
}

}  // namespace kel::backup
