#pragma once
// The checks run on every enabled task before a backup starts from the main window: the source
// can be read, the destination's volume is mounted (and is the one recorded in the profile), a
// file can be created at the destination, and how much space is free there. Nothing is copied
// and no destination folder is created; the probe file is removed at once.
//
// A destination's volume is the mount with the longest mount point holding it. When the profile
// recorded another mount point that is no longer mounted, the destination is "disconnected" even
// though a folder of that name still exists: writing there would fill the wrong disk.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

struct BackupPreflightItem {
  std::uint64_t task_index = 0;  // row of backup_paths, disabled and blank rows counted
  std::string status;            // "ready", "identity_changed", "permission_denied", "disconnected"
  std::string message;
  std::uint64_t required_bytes = 0;  // always 0: known only after the comparison
  std::uint64_t available_bytes = 0;
  DestinationIdentity current_identity;  // all empty when the checks stopped before it
  bool identity_changed = false;
};

// {"taskIndex", "status", "message", "requiredBytes", "availableBytes", "currentIdentity",
// "identityChanged"}, in that order.
nlohmann::ordered_json to_json(const BackupPreflightItem& item);

// The identity of the volume holding `destination` among `volumes`: for a local volume its mount
// point, UUID (or "{mount point}|{label}|{file system}" when it has none) and label; for a network
// mount the share in place of the UUID; for a "//server/share" text the share root.
DestinationIdentity read_destination_identity(const std::string& destination,
                                              const std::vector<platform::MountedVolume>& volumes);

// Whether the volume recorded for `destination` is gone from its place: the destination now
// lies on another mount and nothing is mounted at the recorded mount point. False when nothing
// (or no volume id) was recorded.
bool recorded_volume_missing(const std::string& destination,
                             const std::optional<DestinationIdentity>& recorded,
                             const std::vector<platform::MountedVolume>& volumes);

// "{n} {unit}" with one decimal: the bytes divided by 1024 while at least 1024 and fewer than four
// divisions were made (0.0 B, 1.5 KB, 3072.0 TB).
std::string format_capacity(std::uint64_t bytes);

// Checks every enabled task with a source and a destination, one after the other, with the
// progress as console lines; one item per checked task in row order. Fails only with
// "No writable destination ancestor: {destination}" when no folder leading to a destination
// exists at all.
Result<std::vector<BackupPreflightItem>> check_backup_readiness(const BackupConfig& config);

}  // namespace kel::backup
