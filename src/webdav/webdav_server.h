#pragma once
// The WebDAV server: a class 1 subset over one shared folder on plain HTTP/1.1, one request per
// connection. Files are read, written whole, copied, moved and deleted; folders created, listed
// (PROPFIND, two levels for "infinity") and deleted; property updates are acknowledged without
// being stored, and LOCK is always refused (423), so only class 1 is advertised. The shared root
// itself is never deleted, moved or replaced, and nothing is copied or moved into itself.
// While the servers are locked every request needs HTTP Basic with the server password;
// read-only refuses every writing method. Both are read for each request.

#include <string>

#include "http/http_connection.h"
#include "webdav/served_folder.h"

namespace kel::webdav {

// Serves one connection of the WebDAV server for `folder`.
void serve_webdav_connection(ServedFolder& folder, http::Transport& transport,
                             const std::string& peer);

}  // namespace kel::webdav
