/*
 * Decides whether a task may go on to its destination, reading the file system but changing
 * nothing. The connection check compares the recorded volume first; for a missing folder it then
 * climbs to the nearest existing one and weighs that volume's root, as text, against the fstab
 * mount points and the removable-media folders.
 */
#include "backup/destination_guard.h"

#include <filesystem>
#include <system_error>

#include "backup/preflight.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

// Whether `outer` leads `path` as whole components ("/mnt" leads "/mnt/x", not "/mntx").
bool leads(std::string_view outer, std::string_view path) {
  if (outer.empty() || !path.starts_with(outer)) return false;
  if (path.size() == outer.size()) return true;
  // Without the first test "/" would not lead "/mnt": the byte at index 1 there is 'm', not a
  // slash.
  return outer.back() == '/' || path[outer.size()] == '/';
}

bool under_removable_media(std::string_view path) {
  return leads("/media", path) || leads("/run/media", path);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string disconnected(const std::string& destination) {
  return "Destination is not connected: " + destination;
}

}  // namespace

MountSurroundings current_mount_surroundings() {
  return {platform::mounted_volumes(), platform::fstab_mount_points()};
}

Status check_distinct_roots(const std::string& source, const std::string& destination) {
  std::error_code ec;
  if (fs::equivalent(source, destination, ec) && !ec) return make_error(std::string(kSameFolder));
  return ok_status();
}

Status check_destination_connected(const std::string& destination,
                                   const std::optional<DestinationIdentity>& recorded,
                                   const MountSurroundings& surroundings) {
  // Comes before the existence test because an existing folder passes there, even when the path
  // now leads to another volume.
  if (recorded_volume_missing(destination, recorded, surroundings.volumes))
    return make_error(disconnected(destination));
  std::error_code ec;
  const fs::path target = fs::absolute(destination, ec).lexically_normal();
  if (ec || is_folder(target)) return ok_status();

  fs::path existing = target;
  while (!is_folder(existing)) {
    const fs::path parent = existing.parent_path();
    if (parent == existing || parent.empty()) return ok_status();
    existing = parent;
  }
  const std::string holder = read_destination_identity(existing.string(), surroundings.volumes).root;
  std::string target_text = target.string();
  while (target_text.size() > 1 && target_text.back() == '/') target_text.pop_back();
  for (const auto& mount_point : surroundings.fstab_mount_points) {
    if (mount_point == "/" || !leads(mount_point, target_text)) continue;
    // For "/mnt/usb/b" with "/mnt/usb" in fstab, a holder of "/" is shorter and leads the mount
    // point, so the check refuses; a holder of "/mnt/usb" has the same length and passes.
    if (mount_point.size() > holder.size() && leads(holder, mount_point))
      return make_error(disconnected(destination));
  }
  if (under_removable_media(target_text) && !under_removable_media(holder))
    return make_error(disconnected(destination));
  return ok_status();
}

}  // namespace kel::backup
