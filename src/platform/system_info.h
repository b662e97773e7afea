#pragma once
// The machine's figures for the system monitor and the process figures: disks with their
// capacity, kind and byte counters, network interfaces with theirs, the machine's memory and this
// process's processor time and resident memory. Everything is read from /proc, /sys and statvfs
// through `SystemFiles`, so tests can feed fixture text and a fake /sys tree. Nothing is cached.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes.h"

namespace kel::platform {

struct SpaceFigures {
  std::uint64_t total_bytes = 0;  // f_blocks × f_frsize
  std::uint64_t free_bytes = 0;   // f_bfree × f_frsize, so total − free is what df calls used
};

// Where the readers get their text. Paths are the system's own ("/proc/diskstats",
// "/sys/dev/block/8:1"); a fake serves them from a fixture.
class SystemFiles {
 public:
  virtual ~SystemFiles() = default;
  virtual std::optional<std::string> read(const std::string& path) const = 0;
  // realpath(3) of a system path; none when it does not resolve.
  virtual std::optional<std::string> resolve(const std::string& path) const = 0;
  // statvfs of any path.
  virtual std::optional<SpaceFigures> space(const std::string& path) const = 0;
  // "major:minor" of a device file (st_rdev); none when it is not a block device.
  virtual std::optional<std::string> device_number(const std::string& device_file) const = 0;
  virtual std::vector<MountedVolume> mounts() const = 0;
};

// The running system's files.
const SystemFiles& system_files();

enum class DiskMedia { undetermined, ssd, hdd };

struct ByteCounters {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

// One listed volume, as the system monitor needs it.
struct DiskEntry {
  std::string mount_point;
  std::string name;  // the file system's label, possibly empty
  std::string file_system;
  std::string device;  // "major:minor" of its block device; empty when it has none
  DiskMedia media = DiskMedia::undetermined;
  bool removable = false;    // removable flag, or a device path through USB
  bool thunderbolt = false;  // the device path runs through a Thunderbolt controller
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// Whether the monitor lists volumes of this file system: pseudo file systems and the RAM-backed
// tmpfs and ramfs are not listed.
bool is_listed_file_system(std::string_view file_system);

// Every mount of a listed file system whose capacity can be read, in mount-table order, one entry
// per mount point.
std::vector<DiskEntry> list_disks(const SystemFiles& files);

// Bytes read and written per block device ("major:minor"), from /proc/diskstats (sectors of 512
// bytes). Empty when the file cannot be read.
std::map<std::string, ByteCounters> read_disk_counters(const SystemFiles& files);
std::map<std::string, ByteCounters> parse_diskstats(std::string_view text);

struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// Every interface of /proc/net/dev except "lo", in file order.
std::vector<InterfaceCounters> read_interface_counters(const SystemFiles& files);
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// MemTotal and MemAvailable of /proc/meminfo; none when either is missing.
std::optional<MemoryFigures> read_memory(const SystemFiles& files);

struct ProcessTimes {
  std::uint64_t process_ticks = 0;  // utime + stime of this process
  std::uint64_t system_ticks = 0;   // every field of /proc/stat's "cpu" line, idle included
  unsigned processors = 0;          // "cpuN" lines of /proc/stat
};

std::optional<ProcessTimes> read_process_times(const SystemFiles& files);

// VmRSS of /proc/self/status in bytes.
std::optional<std::uint64_t> read_resident_bytes(const SystemFiles& files);

}  // namespace kel::platform
