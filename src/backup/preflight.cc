/*
 * Decides, before anything is copied, whether each enabled task could run, and reports the outcome
 * as one item per checked task. The path helpers map a destination to the mount that holds it, the
 * identity functions compare that mount with the recorded one, and the probe tests writing by
 * creating a small file. The readiness check runs these in a fixed order: source, connection,
 * identity, write permission, free space. The first check that blocks a task settles its item,
 * while a changed identity only alters the final status.
 */
#include "backup/preflight.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "backup/copy_failure.h"
#include "backup/volume_root.h"
#include "index_store/change_provider.h"
#include "platform/disk_space.h"
#include "platform/process.h"
#include "shared/console_log.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

bool is_blank(std::string_view s) { return s.find_first_not_of(kBlanks) == std::string_view::npos; }

// Changes only the letters A to Z, independent of locale; bytes of multibyte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `mount_point` leads `path` as whole components: "/mnt" leads "/mnt/x", not "/mntx".
bool leads(std::string_view mount_point, std::string_view path) {
  // Every string starts with an empty one, so an empty mount point has to be refused here; it
  // would also make back() below invalid.
  if (mount_point.empty() || !path.starts_with(mount_point)) return false;
  if (path.size() == mount_point.size()) return true;
  // The root mount "/" already ends in the separator, so "/home" needs no second slash after it.
  return mount_point.back() == '/' || path[mount_point.size()] == '/';
}

// The path as the kernel will resolve it: absolute, links of its existing part followed.
std::string resolved_path(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  // The weak form accepts a path whose tail does not exist yet, which is normal for a destination
  // folder not created so far. If resolving fails, the absolute path is only tidied as text and
  // its links stay unresolved.
  fs::path canonical = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canonical).string();
}

// The mount holding `path`: the longest leading mount point, the later one between equals (a
// mount over another hides it).
const platform::MountedVolume* volume_holding(const std::string& path,
                                              const std::vector<platform::MountedVolume>& volumes) {
  const std::string resolved = resolved_path(path);
  const platform::MountedVolume* best = nullptr;
  for (const auto& v : volumes) {
    if (!leads(v.mount_point, resolved)) continue;
    if (best == nullptr || v.mount_point.size() >= best->mount_point.size()) best = &v;
  }
  return best;
}

// Compares the text exactly, without resolving links or trailing slashes, so the path must be
// spelled as the mount list spells it.
bool is_mount_point(const std::string& path, const std::vector<platform::MountedVolume>& volumes) {
  for (const auto& v : volumes) {
    if (v.mount_point == path) return true;
  }
  return false;
}

// Follows links, and answers false when the status cannot be read, so an unreachable folder is
// treated like a missing one.
bool is_existing_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The destination itself, or the closest folder above it that exists; none when no folder of
// the path exists.
std::optional<fs::path> nearest_existing_ancestor(const std::string& destination) {
  fs::path candidate = destination;
  // Climbs one level per pass: for "/mnt/disk/a/b" with only "/mnt/disk" present, it tries b, then
  // a, then stops at "/mnt/disk".
  while (!is_existing_folder(candidate)) {
    if (!candidate.has_relative_path()) return std::nullopt;
    fs::path parent = candidate.parent_path();
    // A relative name such as "backup" has an empty parent, and a root is its own parent; without
    // this test the climb could loop forever.
    if (parent == candidate || parent.empty()) return std::nullopt;
    candidate = std::move(parent);
  }
  return candidate;
}

// Creates the probe file (never over an existing one), writes the product name and closes it;
// removes it again in any case. The error text when it could not be created or written.
std::optional<std::string> probe_destination_write(const fs::path& folder) {
  const fs::path probe =
      folder / (".kelvorant-write-test-" + std::to_string(platform::current_process_id()));
  std::optional<std::string> failure;
  // The x mode makes creation fail when the name is already taken, instead of truncating that
  // file.
  std::FILE* f = std::fopen(probe.c_str(), "wx");
  if (f == nullptr) {
    failure = os_error_text(std::error_code(errno, std::generic_category()));
  } else {
    constexpr std::string_view kContent = "kelVORANT";
    bool wrote = std::fwrite(kContent.data(), 1, kContent.size(), f) == kContent.size();
    // Saved at once, because the fclose below may overwrite errno.
    int write_errno = errno;
    // The few bytes usually sit in the stream's buffer until it is closed, so a full disk may show
    // up only here. An earlier write error keeps its own code.
    if (std::fclose(f) != 0 && wrote) {
      wrote = false;
      write_errno = errno;
    }
    if (!wrote) failure = os_error_text(std::error_code(write_errno, std::generic_category()));
  }
  std::error_code ignored;
  fs::remove(probe, ignored);
  return failure;
}

void console(const std::string& line) { emit_console_log(line); }

}  // namespace

nlohmann::ordered_json to_json(const BackupPreflightItem& item) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the output.
  nlohmann::ordered_json identity = nlohmann::ordered_json::object();
  identity["root"] = item.current_identity.root;
  identity["volumeId"] = item.current_identity.volume_id;
  identity["volumeLabel"] = item.current_identity.volume_label;
  identity["networkShare"] = item.current_identity.network_share;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["taskIndex"] = item.task_index;
  out["status"] = item.status;
  out["message"] = item.message;
  out["requiredBytes"] = item.required_bytes;
  out["availableBytes"] = item.available_bytes;
  out["currentIdentity"] = std::move(identity);
  out["identityChanged"] = item.identity_changed;
  return out;
}

DestinationIdentity read_destination_identity(const std::string& destination,
                                              const std::vector<platform::MountedVolume>& volumes) {
  DestinationIdentity id;
  // Share paths are settled from their text alone, before the mount list is consulted. The id is
  // lower-cased so that spellings differing only in ASCII case give the same id.
  if (index_store::is_unc_path(destination)) {
    id.root = volume_root_of(destination);
    id.volume_id = ascii_lower(id.root);
    id.network_share = id.root;
    return id;
  }
  const platform::MountedVolume* volume = volume_holding(destination, volumes);
  // With no holding mount only the root is filled in. The empty volume id matters later: once
  // recorded, it switches off both the missing-volume and the changed-identity test.
  if (volume == nullptr) {
    id.root = volume_root_of(destination);
    return id;
  }
  id.root = volume->mount_point;
  id.volume_label = volume->label;
  if (platform::is_network_file_system(volume->file_system)) {
    id.volume_id = ascii_lower(volume->source);
    id.network_share = volume->source;
  } else if (!volume->uuid.empty()) {
    id.volume_id = volume->uuid;
  } else {
    // Without a UUID the id is put together from what is known, for example
    // "/media/usb|DATA|vfat"; mounting the same disk elsewhere therefore gives another id.
    id.volume_id = volume->mount_point + "|" + volume->label + "|" + volume->file_system;
  }
  return id;
}

bool recorded_volume_missing(const std::string& destination,
                             const std::optional<DestinationIdentity>& recorded,
                             const std::vector<platform::MountedVolume>& volumes) {
  if (!recorded || recorded->volume_id.empty()) return false;
  const std::string& recorded_root = recorded->root;
  if (recorded_root.empty() || index_store::is_unc_path(recorded_root)) return false;
  // Same root as before means the recorded place is still in use; whether it holds the same disk
  // is left to the identity comparison.
  if (recorded_root == read_destination_identity(destination, volumes).root) return false;
  // Example: "/media/usb" was recorded and is now unmounted, so "/media/usb/docs" falls on "/".
  // The roots differ and nothing is mounted at the old one, so the answer is true. If "/media/usb"
  // were still mounted, the destination would merely have moved and the answer would be false.
  return !is_mount_point(recorded_root, volumes);
}

std::string format_capacity(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The limit of 4 keeps the index inside the five units. Rounding comes after the loop, so
  // 1048575 bytes print as "1024.0 KB", not "1.0 MB".
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Result<std::vector<BackupPreflightItem>> check_backup_readiness(const BackupConfig& config) {
  std::vector<BackupPreflightItem> items;
  for (std::uint64_t i = 0; i < config.backup_paths.size(); ++i) {
    const BackupPath& task = config.backup_paths[i];
    // Skipped rows yield no item, yet they still advance i, so task_index stays a valid row number
    // in the configuration.
    if (!task.enabled || is_blank(task.source) || is_blank(task.destination)) continue;
    const std::string& source = task.source;
    const std::string& destination = task.destination;
    const std::string n = std::to_string(i + 1);
    BackupPreflightItem item;
    item.task_index = i;

    console("Preflight Task " + n + ": Checking source " + source + "...");
    if (!is_existing_folder(source)) {
      console("Preflight Task " + n + ": Checking source... UNAVAILABLE");
      item.status = "permission_denied";
      item.message = "Source is unavailable or unreadable: " + source;
      items.push_back(std::move(item));
      continue;
    }
    console("Preflight Task " + n + ": Checking source... OK");

    console("Preflight Task " + n + ": Checking destination connection " + destination + "...");
    // Taken fresh for every task: a disk may come or go while the user answers a dialog.
    const auto volumes = platform::mounted_volumes();
    const DestinationIdentity current = read_destination_identity(destination, volumes);
    // Two separate signs of a lost disk: the root is not a reachable folder, or the recorded mount
    // is gone and the path has fallen through to another one.
    if (!is_existing_folder(current.root) ||
        recorded_volume_missing(destination, task.destination_identity, volumes)) {
      console("Preflight Task " + n + ": Checking destination... DISCONNECTED");
      item.status = "disconnected";
      item.message = "Destination is not connected: " + destination;
      items.push_back(std::move(item));
      continue;
    }
    console("Preflight Task " + n + ": Checking destination connection... OK");

    console("Preflight Task " + n + ": Checking destination identity...");
    const auto& stored = task.destination_identity;
    // A task with nothing recorded, or with an empty volume id, cannot count as changed.
    const bool changed = stored && !stored->volume_id.empty() && *stored != current;
    console("Preflight Task " + n + ": Checking destination identity... " +
            (changed ? "CHANGED" : "OK"));
    // Set only after the connection check, so items that stopped earlier keep an empty identity.
    item.current_identity = current;
    item.identity_changed = changed;

    console("Preflight Task " + n + ": Checking destination write permission...");
    auto ancestor = nearest_existing_ancestor(destination);
    // Ends the whole check, not just this task: the items gathered for earlier rows are dropped
    // with it.
    if (!ancestor) return make_error("No writable destination ancestor: " + destination);
    // The probe goes into the closest existing folder because the destination may not exist yet
    // and must not be created here.
    if (auto failure = probe_destination_write(*ancestor)) {
      console("Preflight Task " + n + ": Checking write permission... DENIED");
      item.status = "permission_denied";
      item.message = "Destination is not writable: " + *failure;
      items.push_back(std::move(item));
      continue;
    }
    console("Preflight Task " + n + ": Checking destination write permission... OK");

    // An unknown amount of free space is reported as 0 and does not block the task.
    item.available_bytes = platform::available_bytes(*ancestor).value_or(0);
    console("Preflight Task " + n + ": Capacity " + format_capacity(item.available_bytes) +
            " available recorded... OK (required size after Compare)");
    // A changed identity is decided this late so that its item also carries the write test's
    // result and the free space.
    item.status = changed ? "identity_changed" : "ready";
    item.message =
        changed ? "Destination drive/share identity has changed." : "Destination is ready.";
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kel::backup
