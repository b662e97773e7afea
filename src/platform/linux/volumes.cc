#include "platform/volumes.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace kel::platform {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

struct DeviceTags {
  std::string uuid;
  std::string label;
};

// udev writes characters unsafe in a link name as \xNN.
std::string decode_hex_escapes(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 &&
        hex(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The name of the link in /dev/disk/<folder> that leads to `device`, empty when none does.
std::string udev_link_name(const char* folder, const std::string& device) {
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0) return {};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == target.st_rdev)
      return decode_hex_escapes(entry.path().filename().string());
  }
  return {};
}

DeviceTags read_device_tags(const std::string& device) {
  DeviceTags tags;
  // The device itself is read first. libblkid's cache answers for a device name from its last
  // probe for minutes, so a disk that has taken over another disk's name (a swapped USB drive, a
  // reused loop device) would be recorded under the other disk's identity.
  if (blkid_probe probe = blkid_new_probe_from_filename(device.c_str())) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
    if (blkid_do_safeprobe(probe) == 0) {
      const char* value = nullptr;
      if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0) tags.uuid = value;
      if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0) tags.label = value;
    }
    blkid_free_probe(probe);
    return tags;
  }
  // A user who may not read the device: udev keeps its links current as disks come and go.
  tags.uuid = udev_link_name("/dev/disk/by-uuid", device);
  tags.label = udev_link_name("/dev/disk/by-label", device);
  if (!tags.uuid.empty()) return tags;
  // Without udev only the cache is left, which may be stale but is all there is.
  blkid_cache bc = nullptr;
  if (blkid_get_cache(&bc, nullptr) == 0) {
    if (char* v = blkid_get_tag_value(bc, "UUID", device.c_str())) {
      tags.uuid = v;
      free(v);
    }
    if (char* v = blkid_get_tag_value(bc, "LABEL", device.c_str())) {
      tags.label = v;
      free(v);
    }
    blkid_put_cache(bc);
  }
  return tags;
}

}  // namespace

std::vector<MountedVolume> parse_mountinfo(std::string_view text) {
  std::vector<MountedVolume> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto fields = split_fields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    size_t dash = 0;
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 1 >= fields.size()) continue;
    MountedVolume v;
    v.device = std::string(fields[2]);
    v.root = decode_octal_escapes(fields[3]);
    v.mount_point = decode_octal_escapes(fields[4]);
    v.file_system = decode_octal_escapes(fields[dash + 1]);
    if (dash + 2 < fields.size()) v.source = decode_octal_escapes(fields[dash + 2]);
    if (v.mount_point.empty() || v.mount_point[0] != '/') continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> parse_fstab_mount_points(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size() && fields.size() < 2) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find_first_of(" \t", at), line.size());
      fields.push_back(line.substr(at, stop - at));
      at = stop;
    }
    if (fields.size() < 2 || fields[0].starts_with('#')) continue;
    if (!fields[1].starts_with('/')) continue;  // "none", "swap"
    out.push_back(decode_octal_escapes(fields[1]));
  }
  return out;
}

std::vector<std::string> fstab_mount_points() {
  std::FILE* f = std::fopen("/etc/fstab", "re");
  if (f == nullptr) return {};
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return parse_fstab_mount_points(text);
}

std::vector<MountedVolume> mounted_volumes() {
  // Index and backup code ask for the volumes once per folder; reading and parsing the table
  // each time cost milliseconds. The kernel flags an open mountinfo with POLLPRI|POLLERR once the
  // table has changed since that descriptor last looked, so the parsed table is kept until then.
  static std::mutex mu;
  static int fd = -1;
  static bool have_table = false;
  static std::vector<MountedVolume> table;
  static ino_t namespace_inode = 0;
  std::lock_guard lock(mu);
  // A process that has entered another mount namespace (unshare, setns) sees another table; the
  // descriptor kept would go on answering for the old one.
  struct stat ns {};
  if (::stat("/proc/self/ns/mnt", &ns) == 0 && ns.st_ino != namespace_inode) {
    namespace_inode = ns.st_ino;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    have_table = false;
  }
  if (have_table) {
    pollfd p{fd, POLLPRI, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready == 0 || (ready > 0 && (p.revents & (POLLPRI | POLLERR)) == 0)) return table;
  }
  // The poll above has taken note of the change; a change while reading shows at the next poll.
  std::string text;
  bool read_ok = ::lseek(fd, 0, SEEK_SET) == 0;
  char buf[16384];
  while (read_ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!read_ok) {
    ::close(fd);
    fd = -1;
    have_table = false;
    table.clear();
    return {};
  }
  auto volumes = parse_mountinfo(text);
  std::map<std::string, DeviceTags> tags;
  for (auto& v : volumes) {
    if (v.source.rfind("/dev/", 0) != 0) continue;
    auto it = tags.find(v.source);
    if (it == tags.end()) it = tags.emplace(v.source, read_device_tags(v.source)).first;
    v.uuid = it->second.uuid;
    v.label = it->second.label;
  }
  table = std::move(volumes);
  have_table = true;
  return table;
}

namespace {

// Whether the mount point `m` is `path` or one of the folders above it.
bool leads(std::string_view m, std::string_view path) {
  if (m == "/") return true;
  return path == m || (path.starts_with(m) && path.size() > m.size() && path[m.size()] == '/');
}

bool under_removable_media(std::string_view path) {
  return leads("/media", path) || leads("/run/media", path);
}

}  // namespace

bool disk_missing_at(const std::filesystem::path& folder, const std::vector<MountedVolume>& volumes,
                     const std::vector<std::string>& fstab_mount_points) {
  std::error_code ec;
  std::string path = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec)
                         .lexically_normal()
                         .string();
  if (ec || path.empty()) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string holder;
  for (const auto& v : volumes)
    if (leads(v.mount_point, path) && v.mount_point.size() > holder.size()) holder = v.mount_point;
  if (holder.empty()) return false;
  for (const auto& m : fstab_mount_points) {
    if (m == "/" || !leads(m, path) || m.size() <= holder.size()) continue;
    const bool mounted = std::any_of(volumes.begin(), volumes.end(),
                                     [&](const MountedVolume& v) { return v.mount_point == m; });
    if (!mounted) return true;
  }
  return under_removable_media(path) && !under_removable_media(holder);
}

bool disk_missing_at(const std::filesystem::path& folder) {
  return disk_missing_at(folder, mounted_volumes(), fstab_mount_points());
}

bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

bool is_network_file_system(std::string_view fs) {
  std::string lower(fs);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view exact : {"fuse.sshfs", "davfs", "fuse.gvfsd-fuse", "smb3"})
    if (lower == exact) return true;
  for (std::string_view part : {"smb", "cifs", "nfs", "afp", "webdav"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace kel::platform
