#pragma once
// Replacing a file by a hard link to an equal file, without ever losing the file's data: the two
// are opened without following links, compared byte for byte right before linking, the keeper is
// linked to a temporary name beside the target, and that name is renamed over the target only
// while the target is still the very file that was compared. On any failure only the temporary
// link goes; the target is never moved or truncated.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folder_beneath.h"

namespace kel::platform {

enum class LinkReplaceOutcome {
  replaced,           // the target is now a second name of the keeper's file
  already_same_file,  // the two names already shared one file; nothing changed
  not_regular_file,   // keeper or target is a link, folder or special file; nothing changed
  other_device,       // keeper and target lie on different file systems; nothing changed
  content_differs,    // sizes or bytes differ; nothing changed
  changed_meanwhile,  // keeper or target changed between the comparison and the rename
  system_error,       // `error` says which call failed; nothing changed but a leftover link may
                      // stay only if even its removal failed
};

struct LinkReplaceResult {
  LinkReplaceOutcome outcome = LinkReplaceOutcome::system_error;
  std::error_code error;     // for system_error
  bool keeper_side = false;  // for system_error and not_regular_file: the keeper caused it
};

struct LinkReplaceOptions {
  // The temporary name for attempt n (0, 1, 2, ...); a name that exists is passed over, never
  // replaced.
  std::function<std::string(std::uint32_t attempt)> temporary_name;
  // Called after the temporary link exists and before the target is checked a last time (tests).
  std::function<void(std::string_view temporary_name)> before_last_check;
  // Called after the temporary link exists and before it is renamed over the target (tests).
  std::function<void(std::string_view temporary_name)> before_rename;
  // When given, keeper and target must be these very files when opened (changed_meanwhile
  // otherwise, with `keeper_side` telling which).
  std::optional<EntryIdentity> keeper_identity;
  std::optional<EntryIdentity> target_identity;
};

// Makes `target_name` in `target_folder` a hard link to `keeper_name` in `keeper_folder`.
LinkReplaceResult replace_with_hard_link(const OpenFolder& keeper_folder,
                                         std::string_view keeper_name,
                                         const OpenFolder& target_folder,
                                         std::string_view target_name,
                                         const LinkReplaceOptions& options);

}  // namespace kel::platform
