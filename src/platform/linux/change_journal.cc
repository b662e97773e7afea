/*
 * Supplies a change journal system that has nothing to offer: every query answers unknown, empty
 * or null, and callers share one stateless instance created on first use.
 */
#include "platform/change_journal.h"

namespace kel::platform {
namespace {

class NoChangeJournal final : public ChangeJournalSystem {
 public:
  DriveType drive_type(const std::string&) override { return DriveType::unknown; }
  std::optional<VolumeInformation> volume_information(const std::string&) override {
    return std::nullopt;
  }
  std::unique_ptr<JournalVolume> open_volume(const std::string&) override { return nullptr; }
};

}  // namespace

ChangeJournalSystem& system_change_journal() {
  static NoChangeJournal journal;
  return journal;
}

}  // namespace kel::platform
