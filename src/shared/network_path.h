#pragma once
// Whether a path lies on a network location: a "//server/share" (or "\\server\share") text, or a
// path below a mount whose file system is a network one. Never fails; with no mount list every
// path not written as a share is local.

#include <string_view>
#include <vector>

#include "platform/volumes.h"

namespace kel {

// Whether `mount_point` leads `path` as whole components: "/mnt" leads "/mnt/x", "/m" does not.
bool mount_point_leads(std::string_view mount_point, std::string_view path);

// Judges by the mount with the longest mount point that leads the path, compared component by
// component (the last listed wins between equal ones).
bool is_network_path(std::string_view path, const std::vector<platform::MountedVolume>& mounts);

// The same against the machine's mounts.
bool is_network_path(std::string_view path);

}  // namespace kel
