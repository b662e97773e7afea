#pragma once
// The machine's mounted volumes, read from /proc/self/mountinfo with UUID and label from libblkid.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kel::platform {

struct MountedVolume {
  std::string mount_point;  // absolute, escapes decoded
  std::string file_system;  // as the kernel names it: ext4, vfat, cifs, fuse.sshfs, ...
  std::string source;       // mount source: /dev/sda1, //server/share, host:/export, tmpfs
  std::string root;         // the folder of the file system mounted there ("/" for a whole one)
  std::string uuid;         // from libblkid, empty when unknown
  std::string label;        // from libblkid, empty when unknown
  std::string device{};     // "major:minor" of the mounted file system, as mountinfo gives it
};

// Parses the text of /proc/self/mountinfo (no UUID or label filled in). Lines that do not parse
// are skipped. Order is the file's order (later mounts over earlier ones come later).
std::vector<MountedVolume> parse_mountinfo(std::string_view text);

// Every mounted volume of this process's mount namespace, with UUID and label for block devices.
// Empty when /proc/self/mountinfo cannot be read. The table and its tags are kept until the
// kernel reports a change of the mount table; safe to call from any thread.
std::vector<MountedVolume> mounted_volumes();

// The mount points the text of /etc/fstab lists (second field, escapes decoded; comments, blank
// lines and "none"/"swap" entries left out).
std::vector<std::string> parse_fstab_mount_points(std::string_view text);

// The same read from /etc/fstab; empty when it cannot be read.
std::vector<std::string> fstab_mount_points();

// Whether `folder` stands where a disk belongs that is not mounted now, so that writing there
// would fill the empty folder on the disk below: it is, or lies below, a mount point /etc/fstab
// lists that is not mounted (deeper than the volume that now holds it), or it lies under /media
// or /run/media while the volume holding it is not mounted there. Links in `folder` are
// followed; a missing `folder` is judged by where it would be.
bool disk_missing_at(const std::filesystem::path& folder, const std::vector<MountedVolume>& volumes,
                     const std::vector<std::string>& fstab_mount_points);
// The same against this machine's mounts and /etc/fstab.
bool disk_missing_at(const std::filesystem::path& folder);

// Whether two existing paths lie on one device (same st_dev). False when either cannot be read.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a file-system type names a network file system (cifs, smb3, nfs, nfs4, fuse.sshfs,
// davfs, fuse.gvfsd-fuse, or any type naming smb, cifs, nfs, afp or webdav).
bool is_network_file_system(std::string_view file_system);

}  // namespace kel::platform
