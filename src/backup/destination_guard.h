#pragma once
// The checks a task makes before it creates anything at its destination, so that a backup never
// lands on the system disk in place of an unplugged drive and never copies a folder into itself.

#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

inline constexpr std::string_view kSameFolder = "Source and destination are the same folder";

// What the connection check reads from the system; tests pass their own.
struct MountSurroundings {
  std::vector<platform::MountedVolume> volumes;
  std::vector<std::string> fstab_mount_points;
};
MountSurroundings current_mount_surroundings();

// "Source and destination are the same folder" when both name one folder (links and bind mounts
// seen through: the same device and inode), else ok.
Status check_distinct_roots(const std::string& source, const std::string& destination);

// "Destination is not connected: {destination}" when
//  - the volume recorded for the destination is not mounted (the path now leads elsewhere), or
//  - the destination does not exist and making it would mean writing on a disk other than the
//    one meant: a mount point /etc/fstab lists lies between the volume that would hold it and the
//    destination (so that volume is not mounted), or the destination lies under /media or
//    /run/media while the volume holding its nearest existing folder does not (the drive's
//    empty mount folder on the system disk).
// Never creates anything.
Status check_destination_connected(const std::string& destination,
                                   const std::optional<DestinationIdentity>& recorded,
                                   const MountSurroundings& surroundings);

}  // namespace kel::backup
