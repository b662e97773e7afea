/*
 * Judges a path by its text first and by the mount that holds it second, so the machine's mounts
 * are listed only for paths without a share prefix.
 */
#include "shared/network_path.h"

#include <filesystem>

namespace kel {
namespace {

bool starts_with_share_prefix(std::string_view path) {
  return path.starts_with("\\\\") || path.starts_with("//");
}

}  // namespace

bool mount_point_leads(std::string_view mount_point, std::string_view path) {
  if (mount_point.empty() || !path.starts_with(mount_point)) return false;
  if (path.size() == mount_point.size()) return true;
  // The match must end at a component edge: "/mnt" leads "/mnt/x" but not "/mntx". A mount point
  // such as "/" brings its own slash.
  return mount_point.back() == '/' || path[mount_point.size()] == '/';
}

bool is_network_path(std::string_view path, const std::vector<platform::MountedVolume>& mounts) {
  if (starts_with_share_prefix(path)) return true;
  const platform::MountedVolume* best = nullptr;
  for (const auto& mount : mounts) {
    if (!mount_point_leads(mount.mount_point, path)) continue;
    if (best == nullptr || mount.mount_point.size() >= best->mount_point.size()) best = &mount;
  }
  return best != nullptr && platform::is_network_file_system(best->file_system);
}

bool is_network_path(std::string_view path) {
  if (starts_with_share_prefix(path)) return true;
  return is_network_path(path, platform::mounted_volumes());
}

}  // namespace kel
