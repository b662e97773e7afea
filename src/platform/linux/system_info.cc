/*
 * Gathers disk, network, memory and processor figures by parsing text from /proc and /sys. The
 * listing and reading functions take a SystemFiles, so their parsing works on whatever text that
 * object supplies; system_files() gives the one backed by the real system. Small helpers split
 * text into lines and words as views, and turn whole words into numbers. Data that cannot be read
 * or parsed becomes an empty optional, a skipped entry or an empty container instead of an error.
 * Disk counters and disk entries share the "major:minor" form of device number, so they can be
 * matched.
 */
#include "platform/system_info.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kel::platform {
namespace {

class LinuxSystemFiles final : public SystemFiles {
 public:
  std::optional<std::string> read(const std::string& path) const override {
    // /proc and /sys files report a size of 0 or 4096: read to the end instead of by size.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Inserting an empty file sets the fail flag on text, not on in, so it gives an empty string
    // rather than nullopt.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
  }

  std::optional<std::string> resolve(const std::string& path) const override {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
  }

  std::optional<SpaceFigures> space(const std::string& path) const override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    SpaceFigures figures;
    // Block counts are in units of f_frsize, not f_bsize. f_bfree also includes blocks reserved
    // for root, so free_bytes can exceed what an ordinary user may fill.
    figures.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    figures.free_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    return figures;
  }

  std::optional<std::string> device_number(const std::string& device_file) const override {
    struct stat st {};
    if (::stat(device_file.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    // st_rdev is the device the node stands for, such as 8:1; st_dev would be the file system
    // holding the node.
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }

  std::vector<MountedVolume> mounts() const override { return mounted_volumes(); }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The views point into line, so the text behind it must outlive the result. Runs of blanks yield
// no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !is_blank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Passes lines without their newline. Empty lines are passed on, but a final newline adds none:
// "a\n\nb\n" gives "a", "" and "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The whole string must be digits: "", "-1" and "12kB" all give nullopt, as does a value over 64
// bits.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Saturates at UINT64_MAX, since a wrapped product would look like a small count.
std::uint64_t sectors_to_bytes(std::uint64_t sectors) {
  return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512;
}

// "Key:   123 kB" lines of /proc/meminfo and /proc/self/status, in bytes.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    // The colon must follow the key directly, so "Active" does not match "Active(anon):". The
    // first line that parses wins: "MemTotal: 16 kB" gives 16384.
    if (found || line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ':') {
      return;
    }
    auto w = words(line.substr(key.size() + 1));
    if (w.empty()) return;
    if (auto v = number(w[0])) found = *v > UINT64_MAX / 1024 ? UINT64_MAX : *v * 1024;
  });
  return found;
}

// Keeps only the first word, which drops the newline that ends a /sys value.
std::string trimmed(std::string_view s) {
  auto w = words(s);
  return w.empty() ? std::string() : std::string(w[0]);
}

// "/a/b" gives "/a"; "/a" and a path with no slash give "/".
std::string parent_folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Needs disk.device in "major:minor" form. Attributes that cannot be read count as not removable,
// and media keeps its earlier value.
void read_device_attributes(const SystemFiles& files, DiskEntry& disk) {
  auto resolved = files.resolve("/sys/dev/block/" + disk.device);
  if (!resolved) return;
  // The resolved path runs through the folders of the buses the disk hangs on, so the connection
  // shows in its text.
  disk.thunderbolt = resolved->find("thunderbolt") != std::string::npos;
  // A partition's removable and rotational flags are its disk's, one folder up.
  std::string disk_dir = *resolved;
  if (files.read(*resolved + "/partition")) disk_dir = parent_folder(*resolved);
  // The USB test comes first because a USB disk may report its own removable flag as 0.
  disk.removable = resolved->find("/usb") != std::string::npos ||
                   trimmed(files.read(disk_dir + "/removable").value_or("")) == "1";
  std::string rotational = trimmed(files.read(disk_dir + "/queue/rotational").value_or(""));
  if (rotational == "0") disk.media = DiskMedia::ssd;
  if (rotational == "1") disk.media = DiskMedia::hdd;
}

}  // namespace

// Built on first use, which C++ makes thread-safe, and kept until the program ends, so the
// reference can be stored.
const SystemFiles& system_files() {
  static const LinuxSystemFiles files;
  return files;
}

// Compares whole names; a type missing from the table counts as listed.
bool is_listed_file_system(std::string_view fs) {
  static constexpr std::array<std::string_view, 19> kUnlisted = {
      "proc",      "sysfs",       "cgroup", "cgroup2", "devpts", "mqueue",   "debugfs",
      "tracefs",   "securityfs",  "pstore", "bpf",     "autofs", "configfs", "fusectl",
      "hugetlbfs", "binfmt_misc", "nsfs",   "tmpfs",   "ramfs"};
  for (auto name : kUnlisted)
    if (fs == name) return false;
  return true;
}

std::vector<DiskEntry> list_disks(const SystemFiles& files) {
  std::vector<DiskEntry> disks;
  for (const auto& mount : files.mounts()) {
    if (!is_listed_file_system(mount.file_system)) continue;
    auto space = files.space(mount.mount_point);
    // A mount whose space cannot be queried is left out rather than shown with zero sizes.
    if (!space) continue;
    DiskEntry disk;
    disk.mount_point = mount.mount_point;
    disk.name = mount.label;
    disk.file_system = mount.file_system;
    disk.total_bytes = space->total_bytes;
    disk.free_bytes = space->free_bytes;
    // btrfs and overlay mounts report an anonymous device; the source names the real one.
    if (!mount.device.empty() && mount.device.rfind("0:", 0) != 0) {
      disk.device = mount.device;
    } else if (mount.source.rfind("/dev/", 0) == 0) {
      // A btrfs mount with device 0:35 and source /dev/sda2 gets 8:2 here, the number under which
      // /sys and /proc/diskstats know it.
      disk.device = files.device_number(mount.source).value_or("");
    }
    // Without a device number the disk is still listed, only without these attributes.
    if (!disk.device.empty()) read_device_attributes(files, disk);
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::map<std::string, ByteCounters> parse_diskstats(std::string_view text) {
  std::map<std::string, ByteCounters> out;
  for_each_line(text, [&](std::string_view line) {
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    auto w = words(line);
    // Ten words are the least that reach index 9. The line "8 0 sda 10 0 2048 5 4 0 8" gives key
    // "8:0" with 1048576 bytes read and 4096 written.
    if (w.size() < 10) return;
    auto read = number(w[5]);
    auto written = number(w[9]);
    if (!read || !written) return;
    out[std::string(w[0]) + ":" + std::string(w[1])] = {sectors_to_bytes(*read),
                                                        sectors_to_bytes(*written)};
  });
  return out;
}

std::map<std::string, ByteCounters> read_disk_counters(const SystemFiles& files) {
  auto text = files.read("/proc/diskstats");
  return text ? parse_diskstats(*text) : std::map<std::string, ByteCounters>{};
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for_each_line(text, [&](std::string_view line) {
    // The two heading lines hold no colon and drop out here. Splitting at the colon also handles a
    // count that follows it without a blank, as in "eth0:123".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name_words = words(line.substr(0, colon));
    if (name_words.size() != 1) return;
    auto w = words(line.substr(colon + 1));
    // Eight receive columns precede the sent bytes, hence index 8.
    if (w.size() < 9) return;
    auto received = number(w[0]);
    auto sent = number(w[8]);
    if (!received || !sent) return;
    if (name_words[0] == "lo") return;
    out.push_back({std::string(name_words[0]), *received, *sent});
  });
  return out;
}

std::vector<InterfaceCounters> read_interface_counters(const SystemFiles& files) {
  auto text = files.read("/proc/net/dev");
  return text ? parse_net_dev(*text) : std::vector<InterfaceCounters>{};
}

std::optional<MemoryFigures> read_memory(const SystemFiles& files) {
  auto text = files.read("/proc/meminfo");
  if (!text) return std::nullopt;
  auto total = kib_field(*text, "MemTotal");
  auto available = kib_field(*text, "MemAvailable");
  // Both figures are required; a kernel that does not report MemAvailable gives no result instead
  // of an estimate.
  if (!total || !available) return std::nullopt;
  return MemoryFigures{*total, *available};
}

// Both tick totals count from a start in the past, so a load figure needs two readings: 50 more
// process ticks against 400 more system ticks is one eighth of all processors together.
std::optional<ProcessTimes> read_process_times(const SystemFiles& files) {
  auto own = files.read("/proc/self/stat");
  auto all = files.read("/proc/stat");
  if (!own || !all) return std::nullopt;
  // The command name in parentheses may hold blanks and ")": the fields start after the last ")".
  auto close = own->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = words(std::string_view(*own).substr(close + 1));
  // After ")": state is field 3 of the whole line, so utime (14) and stime (15) sit at 11 and 12.
  if (fields.size() < 13) return std::nullopt;
  auto utime = number(fields[11]);
  auto stime = number(fields[12]);
  if (!utime || !stime) return std::nullopt;
  ProcessTimes times;
  times.process_ticks = *utime + *stime;
  bool have_total = false;
  for_each_line(*all, [&](std::string_view line) {
    auto w = words(line);
    if (w.empty()) return;
    // The plain "cpu" line sums all processors; "cpu0", "cpu1" and so on are only counted, as
    // adding their ticks would double the total.
    if (w[0] == "cpu") {
      // guest time is already counted in user time; the first eight fields are the whole.
      for (size_t i = 1; i < w.size() && i <= 8; ++i)
        times.system_ticks += number(w[i]).value_or(0);
      have_total = true;
    } else if (w[0].size() > 3 && w[0].substr(0, 3) == "cpu") {
      ++times.processors;
    }
  });
  if (!have_total) return std::nullopt;
  return times;
}

std::optional<std::uint64_t> read_resident_bytes(const SystemFiles& files) {
  auto text = files.read("/proc/self/status");
  if (!text) return std::nullopt;
  // The field is resident memory; nullopt when the line is absent or holds no number.
  return kib_field(*text, "VmRSS");
}

}  // namespace kel::platform
