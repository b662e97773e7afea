#pragma once
// The change-journal provider: on a local fixed or removable NTFS or ReFS drive, reads the
// volume's update sequence number journal from a stored cursor and queues the parent folder of
// every change in the root's dirty-folder queue, so a refresh reworks those folders instead of
// walking the tree. It works through the platform's journal interface; Linux reports no journal,
// so there every root gets the folder provider.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "index_store/change_provider.h"
#include "platform/change_journal.h"

namespace kel::usn_provider {

using index_store::IndexChangeProvider;
using index_store::ProviderDescriptor;

inline constexpr uint32_t kJournalReasonMask = 0x01FFFF07;
inline constexpr size_t kJournalBufferBytes = 1 << 20;

class UsnChangeProvider final : public IndexChangeProvider {
 public:
  UsnChangeProvider(std::string root, ProviderDescriptor descriptor,
                    platform::ChangeJournalSystem& system)
      : root_(std::move(root)), descriptor_(std::move(descriptor)), system_(system) {}

  ProviderDescriptor describe() const override { return descriptor_; }
  Status full_scan(std::string_view root, int64_t volume_id, index_store::Database& db,
                   index_store::ScanProgress& progress) override;
  Result<int64_t> poll_changes(std::string_view root, int64_t cursor) override;
  Status rescan_tree(std::string_view root, std::optional<std::string> rel_path) override;

  int running_scans() const { return running_scans_.load(); }

 private:
  std::string root_;
  ProviderDescriptor descriptor_;
  platform::ChangeJournalSystem& system_;
  std::atomic<int> running_scans_{0};
};

// The provider a root gets: the journal provider when the selection allows it, else the folder
// provider. Never fails.
std::shared_ptr<IndexChangeProvider> change_provider_for_root(std::string_view root);
std::shared_ptr<IndexChangeProvider> change_provider_for_root(
    std::string_view root, platform::ChangeJournalSystem& system);

// The stored cursor as text and back: optional sign and digits; anything else (empty, malformed,
// out of range) reads as 0.
int64_t parse_cursor_text(std::string_view text);
std::string cursor_text(int64_t cursor);

enum class ChangeClass { deleted, renamed_old, renamed_new, created, content, metadata, other };
ChangeClass classify_reason(uint32_t reason);

// The folder path of `path` relative to `root`, compared component by component (a drive letter
// in either case, other names exactly); none when it lies outside.
std::optional<std::string> relative_to_root(std::string_view root, std::string_view path);

}  // namespace kel::usn_provider
