#pragma once
// One snapshot of the disk and network activity that bears on the backup tasks: the volumes that
// hold each enabled task's source and destination (capacity, kind, read and write rate), the
// combined rates of the local task volumes, the network rates and the engine's transfer state.
// Every call samples afresh from two readings 250 ms apart; nothing is kept between calls.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_info.h"
#include "shared/profile.h"
#include "shared/result.h"
#include "shared/run_state.h"

namespace kel::tools {

struct SystemStorageStat {
  std::string label;
  std::uint64_t task_number = 0;
  std::string role;  // "SRC" or "DST"
  std::vector<std::string> task_refs;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool is_network = false;
  std::string storage_kind;  // network, thunderbolt, external, ssd, hdd or disk
  std::string device_name;
  std::uint64_t read_bytes_per_second = 0;
  std::uint64_t write_bytes_per_second = 0;
};

struct SystemMonitorSnapshot {
  std::uint64_t io_read_bytes_per_second = 0;
  std::uint64_t io_write_bytes_per_second = 0;
  std::uint64_t network_receive_bytes_per_second = 0;
  std::uint64_t network_transmit_bytes_per_second = 0;
  BackupTransferSnapshot backup_transfer;
  std::vector<SystemStorageStat> storage;
};

// Keys in the reply's order; texts that are not UTF-8 carry U+FFFD.
nlohmann::ordered_json to_json(const SystemMonitorSnapshot& snapshot);

// The two readings a snapshot is built from.
struct MonitorReadings {
  std::vector<platform::DiskEntry> disks;       // listed volumes
  std::vector<platform::MountedVolume> mounts;  // every mount, listed or not
  std::map<std::string, platform::ByteCounters> disks_before, disks_after;
  std::vector<platform::InterfaceCounters> interfaces_before, interfaces_after;
};

// Capacity of the volume holding a path that lies on no listed disk.
using SpaceQuery = std::function<std::optional<platform::SpaceFigures>(const std::string& path)>;

// The snapshot from readings already taken; `transfer` is passed on unchanged. No I/O besides
// `space`.
SystemMonitorSnapshot assemble_system_monitor_snapshot(const std::vector<BackupPath>& rows,
                                                       const MonitorReadings& readings,
                                                       const SpaceQuery& space,
                                                       const BackupTransferSnapshot& transfer);

// Takes the two readings from `files` 250 ms apart and assembles them. Never fails.
SystemMonitorSnapshot build_system_monitor_snapshot(const std::vector<BackupPath>& rows,
                                                    const platform::SystemFiles& files);

// The command get_system_monitor.
Result<nlohmann::ordered_json> get_system_monitor_command(const BackupConfig& config);

}  // namespace kel::tools
