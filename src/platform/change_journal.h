#pragma once
// A volume change journal, shaped like the NTFS/ReFS update sequence number journal: query the
// journal, read a buffer of records from a cursor, name a folder from its file reference.
// Linux has no such journal; its implementation reports none, so every root is walked instead.
// The journal-reading logic above this interface is tested with a scripted journal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel::platform {

enum class DriveType { unknown, no_root, removable, fixed, remote, cdrom, ramdisk };

struct VolumeInformation {
  uint32_t serial_number = 0;
  std::string file_system;  // as the system names it ("NTFS", "ReFS", "FAT32", ...)
};

struct JournalData {
  uint64_t journal_id = 0;
  int64_t first_usn = 0;
  int64_t next_usn = 0;
  int64_t lowest_valid_usn = 0;
  int64_t max_usn = 0;
};

// One opened volume (its root folder handle). Closed when destroyed.
class JournalVolume {
 public:
  virtual ~JournalVolume() = default;
  // The journal's state; none when the volume has no active journal.
  virtual std::optional<JournalData> query() = 0;
  // Reads records from `start_usn` into at most `buffer_size` bytes: the next cursor (8 bytes)
  // followed by version-2 records, exactly as the system returns them; none when the read fails.
  virtual std::optional<std::vector<uint8_t>> read(int64_t start_usn, uint32_t reason_mask,
                                                   uint64_t journal_id, size_t buffer_size) = 0;
  // Enumerates the volume's records from a file reference (8-byte next reference, then records);
  // none when the call fails or the enumeration is over.
  virtual std::optional<std::vector<uint8_t>> enumerate(uint64_t start_reference,
                                                        size_t buffer_size) = 0;
  // The full path of the file or folder with this reference ("\\?\" prefix allowed); none when it
  // cannot be opened or named.
  virtual std::optional<std::string> path_of(uint64_t file_reference) = 0;
};

class ChangeJournalSystem {
 public:
  virtual ~ChangeJournalSystem() = default;
  virtual DriveType drive_type(const std::string& drive_root) = 0;
  virtual std::optional<VolumeInformation> volume_information(const std::string& drive_root) = 0;
  // Opens a drive root ("D:\") for journal requests; none when it cannot be opened.
  virtual std::unique_ptr<JournalVolume> open_volume(const std::string& drive_root) = 0;
};

// This machine's journals. On Linux: no drive roots, no journals.
ChangeJournalSystem& system_change_journal();

}  // namespace kel::platform
