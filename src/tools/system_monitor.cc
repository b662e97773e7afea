/*
 * Turns two readings of disk and network counters into rates and ties them to the volumes used by
 * the enabled backup tasks. The command calls build_system_monitor_snapshot, which takes the
 * readings around a short sleep and hands them to assemble_system_monitor_snapshot; to_json then
 * shapes the reply. Assembly matches each path to a listed disk or, failing that, asks the space
 * query, and merges paths on the same volume into one entry. All sums saturate and differences
 * stop at 0, so odd counters cannot wrap into huge rates.
 */
#include "tools/system_monitor.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "backup/volume_root.h"
#include "index_store/change_provider.h"
#include "shared/network_path.h"
#include "shared/utf8.h"

namespace kel::tools {
namespace {

using platform::ByteCounters;
using platform::DiskEntry;

// Tied to kRateFactor: 1000 ms / 250 ms = 4. Changing one without the other makes all the rates
// wrong.
constexpr auto kSampleGap = std::chrono::milliseconds(250);
// The readings lie a quarter of a second apart.
constexpr std::uint64_t kRateFactor = 4;

// Scales a difference over one gap to a second: 1000000 bytes become 4000000. The limit is tested
// by division because the product itself could wrap.
std::uint64_t per_second(std::uint64_t delta) {
  return delta > std::numeric_limits<std::uint64_t>::max() / kRateFactor
             ? std::numeric_limits<std::uint64_t>::max()
             : delta * kRateFactor;
}

// `max - b` cannot wrap, while `a + b` could, so the test is made before the sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A counter that went backwards, as after a reset, gives 0 instead of a wrapped value. It also
// serves for used space, with the free bytes as `before` and the total as `after`.
std::uint64_t delta(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

// Changes the bytes A to Z alone, so multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty text counts as blank. U8_NEXT moves `i` itself, hence the loop has no increment; it
// yields a negative value for malformed UTF-8, which makes the text not blank.
bool is_blank(std::string_view s) {
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(s.size()); i < n;) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The order of the tests decides: network wins over everything, Thunderbolt over external, and
// both over the medium. An SSD mounted at "/media/usb0" is therefore "external".
std::string storage_kind(const DiskEntry& disk, bool network) {
  if (network) return "network";
  // The space keeps a word from being formed across the joint of name and mount point.
  std::string text = ascii_lower(disk.name + " " + disk.mount_point);
  if (disk.thunderbolt || text.find("thunderbolt") != std::string::npos) return "thunderbolt";
  if (disk.removable || text.find("usb") != std::string::npos ||
      text.find("external") != std::string::npos) {
    return "external";
  }
  switch (disk.media) {
    case platform::DiskMedia::ssd:
      return "ssd";
    case platform::DiskMedia::hdd:
      return "hdd";
    case platform::DiskMedia::undetermined:
      break;
  }
  return "disk";
}

// A device missing from either reading gets zeros: without both ends there is no difference, and
// the counter's running total must not pass for recent traffic.
ByteCounters counter_delta(const MonitorReadings& r, const std::string& device) {
  if (device.empty()) return {};
  auto before = r.disks_before.find(device);
  auto after = r.disks_after.find(device);
  if (before == r.disks_before.end() || after == r.disks_after.end()) return {};
  return {delta(before->second.read, after->second.read),
          delta(before->second.written, after->second.written)};
}

// The listed disk whose mount point leads the path, the longest (the later on equal length).
const DiskEntry* listed_disk_of(const std::vector<DiskEntry>& disks, std::string_view path) {
  const DiskEntry* best = nullptr;
  for (const auto& disk : disks) {
    if (!mount_point_leads(disk.mount_point, path)) continue;
    // With "/" and "/home" both leading "/home/a", the longer "/home" wins. On Linux a later mount
    // on the same point hides the earlier one, which is why equal length replaces.
    if (best == nullptr || disk.mount_point.size() >= best->mount_point.size()) best = &disk;
  }
  return best;
}

// The mount point of the mount that really holds the path, listed or not.
std::string holding_mount_of(const std::vector<platform::MountedVolume>& mounts,
                             std::string_view path) {
  // Stays empty when no mount leads the path; the caller then falls back to the volume root.
  std::string best;
  for (const auto& mount : mounts) {
    if (mount_point_leads(mount.mount_point, path) && mount.mount_point.size() >= best.size()) {
      best = mount.mount_point;
    }
  }
  return best;
}

// Storage entries in the order their keys first appear. The map holds positions, not pointers,
// because the vector may move its elements as it grows. For the same reason a returned pointer
// must be filled before the next find_or_add.
class StorageTable {
 public:
  // Adds `ref` to the entry under `key`. Returns the entry to fill when it is new, else null: an
  // entry keeps the figures of the path that created it.
  SystemStorageStat* find_or_add(const std::string& key, const std::string& ref) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      auto& refs = entries_[it->second].task_refs;
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
      return nullptr;
    }
    // The size before the append is the position the new entry will get, so this line must precede
    // emplace_back.
    index_.emplace(key, entries_.size());
    entries_.emplace_back();
    entries_.back().task_refs.push_back(ref);
    return &entries_.back();
  }
  // Moves the entries out while the index keeps its old positions, so this has to be the last call
  // on the table.
  std::vector<SystemStorageStat> take() { return std::move(entries_); }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<SystemStorageStat> entries_;
};

}  // namespace

// Mount points and device names may hold arbitrary bytes, and dumping JSON with malformed UTF-8
// throws by default, so both texts are converted first.
nlohmann::ordered_json to_json(const SystemMonitorSnapshot& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ioReadBytesPerSecond"] = s.io_read_bytes_per_second;
  out["ioWriteBytesPerSecond"] = s.io_write_bytes_per_second;
  out["networkReceiveBytesPerSecond"] = s.network_receive_bytes_per_second;
  out["networkTransmitBytesPerSecond"] = s.network_transmit_bytes_per_second;
  out["backupTransfer"] = to_json(s.backup_transfer);
  auto storage = nlohmann::ordered_json::array();
  for (const auto& e : s.storage) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["label"] = to_valid_utf8(e.label);
    entry["taskNumber"] = e.task_number;
    entry["role"] = e.role;
    auto refs = nlohmann::ordered_json::array();
    for (const auto& r : e.task_refs) refs.push_back(r);
    entry["taskRefs"] = std::move(refs);
    entry["totalBytes"] = e.total_bytes;
    entry["usedBytes"] = e.used_bytes;
    entry["isNetwork"] = e.is_network;
    entry["storageKind"] = e.storage_kind;
    entry["deviceName"] = to_valid_utf8(e.device_name);
    entry["readBytesPerSecond"] = e.read_bytes_per_second;
    entry["writeBytesPerSecond"] = e.write_bytes_per_second;
    storage.push_back(std::move(entry));
  }
  out["storage"] = std::move(storage);
  return out;
}

SystemMonitorSnapshot assemble_system_monitor_snapshot(const std::vector<BackupPath>& rows,
                                                       const MonitorReadings& readings,
                                                       const SpaceQuery& space,
                                                       const BackupTransferSnapshot& transfer) {
  SystemMonitorSnapshot snapshot;
  StorageTable table;
  // Devices already counted in the combined rates. Two task volumes on one device show the same
  // device counters, and adding both would double the total.
  std::set<std::string> local_devices_seen;
  std::uint64_t io_read = 0;
  std::uint64_t io_write = 0;

  // Files one side of a task under its volume. A path that is blank, or off the listed disks with
  // no space figures, leaves no trace in the result. References look like "T2 DST".
  auto add_path = [&](std::uint64_t task_number, const char* role, const std::string& path) {
    if (is_blank(path)) return;
    std::string ref = "T" + std::to_string(task_number) + " " + role;
    bool unc = index_store::is_unc_path(path);
    const DiskEntry* disk = unc ? nullptr : listed_disk_of(readings.disks, path);
    // Linux mounts nest: a path below a tmpfs inside "/" is on the tmpfs, which is not listed.
    std::string holder = unc ? std::string() : holding_mount_of(readings.mounts, path);
    // Both mount points lead the same path, so the longer one is nested deeper. With "/" listed
    // (length 1) and "/run" holding the path (length 4) the disk is dropped; equal lengths keep
    // it.
    if (disk != nullptr && holder.size() > disk->mount_point.size()) disk = nullptr;

    if (disk == nullptr) {
      auto figures = space(path);
      if (!figures) return;
      // Every absolute Linux path has the volume root "/": name the holding mount instead, so a
      // tmpfs task is not merged into the root disk's entry.
      std::string label = holder.empty() ? backup::volume_root_of(path) : holder;
      // UNC server and share names ignore case, so the key is lowered to merge spellings, while
      // the label keeps the spelling of the first path. Other labels are used as they are.
      auto* entry = table.find_or_add(unc ? ascii_lower(label) : label, ref);
      if (entry == nullptr) return;
      entry->label = label;
      entry->device_name = label;
      entry->task_number = task_number;
      entry->role = role;
      entry->total_bytes = figures->total_bytes;
      // Total minus free: 100 and 30 give 70, and more free than total gives 0. The rates of such
      // an entry stay at their default of 0, as no disk counters belong to it.
      entry->used_bytes = delta(figures->free_bytes, figures->total_bytes);
      entry->is_network = unc;
      entry->storage_kind = unc ? "network" : "external";
      return;
    }

    bool network = platform::is_network_file_system(disk->file_system);
    ByteCounters moved = counter_delta(readings, disk->device);
    // Network volumes stay out of the combined rates and are not entered in the set. A disk
    // without a device name is remembered by its mount point. This runs before the table lookup,
    // so the sums do not depend on whether the entry is new.
    if (!network &&
        local_devices_seen.insert(disk->device.empty() ? disk->mount_point : disk->device).second) {
      io_read = saturating_add(io_read, moved.read);
      io_write = saturating_add(io_write, moved.written);
    }
    // Mount points are case-sensitive names here: two volumes never share an entry by case.
    auto* entry = table.find_or_add(disk->mount_point, ref);
    if (entry == nullptr) return;
    entry->label = disk->mount_point;
    entry->device_name = disk->name;
    entry->task_number = task_number;
    entry->role = role;
    entry->total_bytes = disk->total_bytes;
    entry->used_bytes = delta(disk->free_bytes, disk->total_bytes);
    entry->is_network = network;
    entry->storage_kind = storage_kind(*disk, network);
    entry->read_bytes_per_second = per_second(moved.read);
    entry->write_bytes_per_second = per_second(moved.written);
  };

  std::uint64_t task_number = 0;
  for (const auto& row : rows) {
    // Counted before the enabled test so that numbers follow the row's place: with row 2 disabled,
    // row 3 is still T3.
    ++task_number;
    if (!row.enabled) continue;
    add_path(task_number, "SRC", row.source);
    add_path(task_number, "DST", row.destination);
  }
  snapshot.storage = table.take();
  // The raw differences are summed first and scaled once at the end.
  snapshot.io_read_bytes_per_second = per_second(io_read);
  snapshot.io_write_bytes_per_second = per_second(io_write);

  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  for (const auto& after : readings.interfaces_after) {
    std::string lower = ascii_lower(after.name);
    if (lower.find("loopback") != std::string::npos || after.name == "lo0") continue;
    // An interface is matched by name across the readings. One that appeared or vanished in
    // between finds no partner and adds nothing.
    for (const auto& before : readings.interfaces_before) {
      if (before.name != after.name) continue;
      received = saturating_add(received, delta(before.received, after.received));
      sent = saturating_add(sent, delta(before.sent, after.sent));
      break;
    }
  }
  snapshot.network_receive_bytes_per_second = per_second(received);
  snapshot.network_transmit_bytes_per_second = per_second(sent);
  snapshot.backup_transfer = transfer;
  return snapshot;
}

// Blocks the caller for at least the sample gap. Mounts and disks are listed before the first
// counters, and space is queried after the second, so this slower work does not stretch the
// interval the rates are based on.
SystemMonitorSnapshot build_system_monitor_snapshot(const std::vector<BackupPath>& rows,
                                                    const platform::SystemFiles& files) {
  MonitorReadings readings;
  readings.mounts = files.mounts();
  readings.disks = platform::list_disks(files);
  readings.disks_before = platform::read_disk_counters(files);
  readings.interfaces_before = platform::read_interface_counters(files);
  std::this_thread::sleep_for(kSampleGap);
  // Same order as in the first reading, disks and then interfaces, so that both kinds span about
  // the same interval.
  readings.disks_after = platform::read_disk_counters(files);
  readings.interfaces_after = platform::read_interface_counters(files);
  auto space = [&files](const std::string& path) { return files.space(path); };
  return assemble_system_monitor_snapshot(rows, readings, space, read_backup_transfer_snapshot());
}

// Exceptions from sampling or assembly become an error text here.
Result<nlohmann::ordered_json> get_system_monitor_command(const BackupConfig& config) {
  try {
    return to_json(build_system_monitor_snapshot(config.backup_paths, platform::system_files()));
  } catch (const std::exception& e) {
    return make_error(std::string("System monitor failed: ") + e.what());
  }
}

}  // namespace kel::tools
