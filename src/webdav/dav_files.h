#pragma once
// File operations of the WebDAV and share servers under the shared root. Files are sent from
// the open file and uploads are streamed into a hidden sibling that is renamed into place, so
// neither is ever held whole in memory and a failed upload never damages the file it replaces.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/http_connection.h"
#include "platform/confined_root.h"
#include "platform/unique_fd.h"

namespace kel::webdav {

// Opens the regular file `rel` for reading (links inside the root followed); ENOENT when absent,
// EISDIR for a folder, EINVAL for anything else that is not a regular file.
std::error_code open_regular_file(const platform::ConfinedRoot& root, std::string_view rel,
                                  platform::UniqueFd& fd, platform::ConfinedStat& st);

enum class UploadOutcome {
  kStored,       // the body is at `rel`
  kBodyRefused,  // the body framing was bad or too large: answer `body_status`
  kBodyLost,     // the client left or stalled: close without a reply
  kWriteFailed,  // the file system refused: nothing changed at `rel`
};

// Reads the request body into a hidden sibling of `rel` and renames it over `rel`. The parent
// folder must exist.
UploadOutcome store_upload(const platform::ConfinedRoot& root, const std::string& rel,
                           http::Transport& transport, http::HeadOutcome& head, int& body_status);

// Creates every missing folder of `rel` (the entry itself too when `including_last`).
std::error_code make_folders(const platform::ConfinedRoot& root, std::string_view rel,
                             bool including_last);

// The parent folder of `rel` ("" for an entry directly in the root).
std::string parent_of(std::string_view rel);

// True when `inner` is `outer` or lies below it, component by component.
bool same_or_below(std::string_view inner, std::string_view outer);

// Reads and drops a small announced body, so the reply is not cut off by a reset when the
// connection closes with unread bytes. False when the client left.
bool drain_small_body(http::Transport& transport, http::HeadOutcome& head);

}  // namespace kel::webdav
