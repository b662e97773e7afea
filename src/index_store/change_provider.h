#pragma once
// Change providers tell the index which folders of a root changed since the last look. The folder
// provider knows nothing and leaves every refresh to a walk; the journal provider (usn_provider)
// reads a volume change journal. This file holds the interface, the folder provider and the
// choice between the two, which rests on the platform's drive and volume queries.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/change_journal.h"
#include "shared/result.h"

namespace kel::index_store {

class Database;

struct ProviderDescriptor {
  std::string identity;     // "serial-" + 8 hex digits for a journal volume; empty otherwise
  std::string file_system;  // "NTFS" or "REFS" for a journal volume; empty otherwise
  bool folder_scan = true;
  bool fixed_drive = false;
  bool removable_drive = false;
};

struct ScanProgress {
  std::mutex mu;
  uint64_t files = 0;
  uint64_t folders = 0;
};

class IndexChangeProvider {
 public:
  virtual ~IndexChangeProvider() = default;
  virtual ProviderDescriptor describe() const = 0;
  virtual Status full_scan(std::string_view root, int64_t volume_id, Database& db,
                           ScanProgress& progress) = 0;
  // Reads changes since `cursor`, queues the changed folders, returns the cursor to store next.
  virtual Result<int64_t> poll_changes(std::string_view root, int64_t cursor) = 0;
  virtual Status rescan_tree(std::string_view root, std::optional<std::string> rel_path) = 0;
};

class FolderChangeProvider final : public IndexChangeProvider {
 public:
  ProviderDescriptor describe() const override { return ProviderDescriptor{}; }
  Status full_scan(std::string_view, int64_t, Database&, ScanProgress&) override {
    return ok_status();
  }
  Result<int64_t> poll_changes(std::string_view, int64_t cursor) override { return cursor; }
  Status rescan_tree(std::string_view, std::optional<std::string>) override { return ok_status(); }
};

// True when the text begins with "\\" or "//".
bool is_unc_path(std::string_view path);

// The journal descriptor when the root lies on a local fixed or removable NTFS or ReFS drive
// (judged through `system`); none when the root gets the folder provider. The reason for a
// fallback is not kept.
std::optional<ProviderDescriptor> journal_descriptor_for_root(
    std::string_view root, platform::ChangeJournalSystem& system);

// The descriptor of the provider that a root gets on this machine (what the volume row records).
ProviderDescriptor provider_descriptor_for_root(std::string_view root);

}  // namespace kel::index_store
