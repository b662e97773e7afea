#pragma once
// A file written beneath a ConfinedRoot by a client, put in place only once it is whole. The
// bytes go to an unnamed file in the target's folder (O_TMPFILE; a named hidden sibling where
// the file system lacks it), which commit() links to a sibling name and renames over the target
// in one step. Until then the previous file stays as it was, and an upload that is abandoned
// (destroyed without commit) leaves nothing behind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/confined_root.h"
#include "platform/unique_fd.h"

namespace kel::platform {

class ConfinedUpload {
 public:
  // Starts the file that will replace (or create) `rel` beneath `root`; the target's folder must
  // exist. When `expected_size` is given, ENOSPC before anything is written if the volume has
  // not that much free space.
  static std::error_code begin(const ConfinedRoot& root, std::string_view rel,
                               std::optional<std::uint64_t> expected_size,
                               std::unique_ptr<ConfinedUpload>& out);
  ~ConfinedUpload();
  ConfinedUpload(const ConfinedUpload&) = delete;
  ConfinedUpload& operator=(const ConfinedUpload&) = delete;

  std::error_code write(std::string_view bytes);
  // Flushes the data and renames it over the target (a folder of that name is EISDIR).
  std::error_code commit();
  std::uint64_t written() const { return written_; }

 private:
  ConfinedUpload() = default;

  UniqueFd folder_;  // the target's folder, opened beneath the root
  UniqueFd file_;
  std::string name_;       // the target's name in folder_
  std::string temp_name_;  // the named sibling, when O_TMPFILE was not available
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

}  // namespace kel::platform
