/*
 * Decides whether an index root can use a volume's change journal, and describes that volume if
 * so. The checks run from the path text to the drive type to the file system, and the first one
 * that fails ends in the default descriptor of a folder scan.
 */
#include "index_store/change_provider.h"

#include <cstdio>

namespace kel::index_store {

bool is_unc_path(std::string_view path) {
  return path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0;
}

std::optional<ProviderDescriptor> journal_descriptor_for_root(
    std::string_view root, platform::ChangeJournalSystem& system) {
  if (is_unc_path(root)) return std::nullopt;
  // A drive letter is one ASCII byte; a byte from 0x80 up belongs to a longer character.
  if (root.size() < 2 || root[1] != ':' || static_cast<unsigned char>(root[0]) >= 0x80)
    return std::nullopt;
  // The queries take the drive's root, so "D:\music" is asked about as "D:\".
  std::string drive_root{root[0], ':', '\\'};
  auto type = system.drive_type(drive_root);
  if (type != platform::DriveType::removable && type != platform::DriveType::fixed)
    return std::nullopt;
  auto info = system.volume_information(drive_root);
  if (!info) return std::nullopt;
  std::string fs = info->file_system;
  // Upper-cases ASCII letters only, so "ReFS" matches "REFS" whatever the locale.
  for (char& c : fs)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (fs != "NTFS" && fs != "REFS") return std::nullopt;
  char serial[16];
  // Zero-padded to a fixed width: 0x1a2b becomes "serial-00001a2b".
  std::snprintf(serial, sizeof serial, "%08x", info->serial_number);
  ProviderDescriptor d;
  d.identity = std::string("serial-") + serial;
  d.file_system = fs;
  d.folder_scan = false;
  d.fixed_drive = type == platform::DriveType::fixed;
  d.removable_drive = type == platform::DriveType::removable;
  return d;
}

ProviderDescriptor provider_descriptor_for_root(std::string_view root) {
  if (auto d = journal_descriptor_for_root(root, platform::system_change_journal())) return *d;
  return ProviderDescriptor{};
}

}  // namespace kel::index_store
