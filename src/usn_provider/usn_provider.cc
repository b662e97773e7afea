/*
 * Turns a drive's change journal into queued folder refreshes. change_provider_for_root picks the
 * journal provider when a descriptor exists for the root, else the folder provider. poll_changes
 * reads one buffer from a cursor, maps its records to paths relative to the root, queues the
 * distinct ones and returns the cursor to pass to the next poll. full_scan counts the volume's
 * entries into the shared progress, and rescan_tree refreshes a single folder from a listing. The
 * running-scan counter is the only state the provider changes.
 */
#include "usn_provider/usn_provider.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "index_store/dirty_queue.h"
#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include "index_store/sqlite_db.h"

namespace kel::usn_provider {
namespace {

bool has_drive_prefix(std::string_view root) {
  return root.size() >= 2 && root[1] == ':' && static_cast<unsigned char>(root[0]) < 0x80;
}

std::string drive_root_of(std::string_view root) { return {root[0], ':', '\\'}; }

// Copies through memcpy because a record field may sit at an offset that is not aligned for T.
// Nothing is checked here: the caller must know that offset + sizeof(T) lies inside the buffer.
template <class T>
T read_le(const std::vector<uint8_t>& buf, size_t offset) {
  T v;
  std::memcpy(&v, buf.data() + offset, sizeof v);
  return v;
}

// Empty pieces are dropped, so "C:\a//b\" gives "C:", "a", "b" and a trailing separator makes no
// difference. The views point into `path`, which must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool same_drive(std::string_view a, std::string_view b) {
  if (a.size() != 2 || b.size() != 2 || a[1] != ':' || b[1] != ':') return false;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return up(a[0]) == up(b[0]);
}

// Walks the records after the 8-byte cursor: a record is taken while it fits its fixed 64-byte
// part and has a length; `visit` sees the record's offset.
template <class Visit>
void for_each_record(const std::vector<uint8_t>& buf, Visit&& visit) {
  size_t offset = 8;
  // The 64-byte check is what lets a visitor read fixed fields, such as the four bytes at offset
  // 52, without a check of its own.
  while (offset + 64 <= buf.size()) {
    uint32_t length = read_le<uint32_t>(buf, offset);
    // A zero length would never advance the offset, so the loop would not end.
    if (length == 0) break;
    visit(offset);
    offset += length;
  }
}

// Clears the running-scan mark on every way out.
class ScanSlot {
 public:
  explicit ScanSlot(std::atomic<int>& counter) : counter_(counter) {
    // fetch_add returns the count before the increment: the first two scans see 0 and 1 and get a
    // slot, a third sees 2 and takes its increment back. The counter can therefore read above 2
    // for a moment.
    acquired_ = counter_.fetch_add(1) < 2;
    if (!acquired_) counter_.fetch_sub(1);
  }
  ~ScanSlot() {
    if (acquired_) counter_.fetch_sub(1);
  }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<int>& counter_;
  bool acquired_ = false;
};

}  // namespace

int64_t parse_cursor_text(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Runs after one sign was removed, so "+-5" still holds a "-" here and reads as 0, as does a
  // lone sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc()) return 0;
  if (negative) {
    // 9223372036854775808 fits only as a negative number. It is returned as INT64_MIN directly,
    // because the cast and negation below work only for magnitudes up to INT64_MAX.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                             : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

std::string cursor_text(int64_t cursor) { return std::to_string(cursor); }

// A record can carry several reasons at once, and the first test that matches wins. 0x1100 is
// renamed_old although its 0x100 bit alone would mean created, so reordering the tests changes the
// results.
ChangeClass classify_reason(uint32_t reason) {
  if (reason & 0x200) return ChangeClass::deleted;
  if (reason & 0x1000) return ChangeClass::renamed_old;
  if (reason & 0x2000) return ChangeClass::renamed_new;
  if (reason & 0x100) return ChangeClass::created;
  if (reason & 0x7) return ChangeClass::content;
  if (reason & 0xC00) return ChangeClass::metadata;
  return ChangeClass::other;
}

std::optional<std::string> relative_to_root(std::string_view root, std::string_view path) {
  auto r = components(root);
  auto p = components(path);
  if (r.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i) {
    // Only the first component may differ in case, and only as a drive: root "C:\Data" and path
    // "c:/Data/a/b" give "a/b", while "C:\Database" is outside. A path equal to the root gives an
    // empty string, which is not the same as none.
    bool match = i == 0 && same_drive(r[i], p[i]) ? true : r[i] == p[i];
    if (!match) return std::nullopt;
  }
  std::string rel;
  for (size_t i = r.size(); i < p.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(p[i]);
  }
  return rel;
}

Result<int64_t> UsnChangeProvider::poll_changes(std::string_view root, int64_t cursor) {
  // When the journal cannot be reached the cursor goes back unchanged, so a later poll resumes
  // from the same place.
  if (!has_drive_prefix(root)) return cursor;
  auto volume = system_.open_volume(drive_root_of(root));
  if (!volume) return cursor;
  auto journal = volume->query();
  if (!journal) return cursor;  // no active journal: no changes and no error
  // Without a stored position this call only picks the starting point; records are first read by
  // the next poll.
  if (cursor <= 0) return journal->lowest_valid_usn;
  // Records between the stored cursor and the lowest valid one can no longer be read, so this is
  // an error instead of a silent jump ahead.
  if (cursor < journal->lowest_valid_usn) {
    return make_error("Stored USN " + std::to_string(cursor) +
                      " is below journal lowest valid USN " +
                      std::to_string(journal->lowest_valid_usn) + "; journal was likely reset");
  }
  if (journal->journal_id == 0) return journal->lowest_valid_usn;
  const int64_t start = std::max(cursor, journal->lowest_valid_usn);
  auto buffer = volume->read(start, kJournalReasonMask, journal->journal_id, kJournalBufferBytes);
  if (!buffer) return make_error("FSCTL_READ_USN_JOURNAL failed");

  // The buffer's first 8 bytes hold the position to continue from. A shorter buffer has none, so
  // the start is kept and the next poll reads from there again.
  const int64_t next = buffer->size() >= 8 ? read_le<int64_t>(*buffer, 0) : start;
  // A set, so that a hundred changes resolving to one folder queue it once.
  std::set<std::string> folders;
  for_each_record(*buffer, [&](size_t offset) {
    if (classify_reason(read_le<uint32_t>(*buffer, offset + 40)) == ChangeClass::other) return;
    auto path = volume->path_of(read_le<uint64_t>(*buffer, offset + 16));
    if (!path || path->empty() || path->size() >= 4096) return;
    std::string_view p = *path;
    // Left in place, the "\\?\" prefix would make "?" the first component, and no path would match
    // a root that begins with its drive.
    if (p.rfind("\\\\?\\", 0) == 0) p.remove_prefix(4);
    if (auto rel = relative_to_root(root, p)) folders.insert(std::move(*rel));
  });
  for (const auto& rel : folders)
    index_store::queue_dirty_folder(root, rel, index_store::kJournalChangePriority).ok();
  return next;
}

Status UsnChangeProvider::full_scan(std::string_view root, int64_t volume_id,
                                    index_store::Database& db,
                                    index_store::ScanProgress& progress) {
  // Taken before the volume is opened and held until return, so each early exit below also gives
  // the slot back.
  ScanSlot slot(running_scans_);
  if (!slot.acquired()) return make_error("USN workers are busy");
  if (!has_drive_prefix(root)) return make_error("Cannot determine volume root for USN scan");
  auto volume = system_.open_volume(drive_root_of(root));
  if (!volume) return make_error("Cannot open volume for USN scan");
  index_store::Transaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;

  uint64_t next_reference = 0;
  uint64_t last_reference = 0;
  while (true) {
    auto buffer = volume->enumerate(next_reference, kJournalBufferBytes);
    if (!buffer || buffer->size() < 8) break;
    next_reference = read_le<uint64_t>(*buffer, 0);
    last_reference = next_reference;
    for_each_record(*buffer, [&](size_t offset) {
      bool folder = (read_le<uint32_t>(*buffer, offset + 52) & 0x10) != 0;
      // Locked per record, so a reader of the counters waits for one increment and not for a whole
      // buffer.
      std::lock_guard lock(progress.mu);
      if (folder)
        ++progress.folders;
      else
        ++progress.files;
    });
  }
  auto stmt = db.prepare("UPDATE volumes SET last_cursor=?1, updated_at=?2 WHERE id=?3");
  if (!stmt.ok()) return make_error(stmt.error());
  stmt->bind(1, std::to_string(last_reference));
  stmt->bind(2, static_cast<int64_t>(std::time(nullptr))).bind(3, volume_id);
  if (auto st = stmt->run(); !st.ok()) return st;
  return tx.commit();
}

// No path, an empty path and "/" all mean the root itself.
Status UsnChangeProvider::rescan_tree(std::string_view root, std::optional<std::string> rel_path) {
  std::string rel = rel_path && *rel_path != "/" ? *rel_path : std::string();
  std::filesystem::path folder(root);
  if (!rel.empty()) folder /= rel;
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is skipped like a missing folder
  // or a plain file, with success and no refresh.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)))
    return ok_status();
  auto listing = index_store::list_folder_for_index(root, rel);
  if (!listing.ok()) return make_error(listing.error());
  auto changes = index_store::refresh_indexed_folder(root, rel, *listing);
  if (!changes.ok()) return make_error(changes.error());
  return ok_status();
}

// The journal provider keeps a reference to `system`, which must outlive it.
std::shared_ptr<IndexChangeProvider> change_provider_for_root(
    std::string_view root, platform::ChangeJournalSystem& system) {
  if (auto d = index_store::journal_descriptor_for_root(root, system))
    return std::make_shared<UsnChangeProvider>(std::string(root), std::move(*d), system);
  return std::make_shared<index_store::FolderChangeProvider>();
}

std::shared_ptr<IndexChangeProvider> change_provider_for_root(std::string_view root) {
  return change_provider_for_root(root, platform::system_change_journal());
}

}  // namespace kel::usn_provider
