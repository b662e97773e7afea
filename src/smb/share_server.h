#pragma once
// The share server, labelled "SMB" in the pages: plain HTTP/1.1 on port 8082 with a small WebDAV
// subset (OPTIONS, HEAD, GET with a folder page, PUT and MKCOL that create missing parents,
// DELETE, one-level PROPFIND), one request per connection, mostly fixed replies. It is not Windows
// file sharing. The shared root is never deleted or replaced; the lock (HTTP Basic) and
// read-only are read for each request.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_connection.h"
#include "webdav/served_folder.h"

namespace kel::smb {

inline constexpr std::uint16_t kSharePort = 8082;

void serve_share_connection(webdav::ServedFolder& folder, http::Transport& transport,
                            const std::string& peer);

// Content type by the lower-cased extension of `name`; "application/octet-stream" otherwise.
std::string share_content_type(std::string_view name);

// "&", "<", ">", the double quote and the apostrophe as HTML entities.
std::string escape_html(std::string_view text);

}  // namespace kel::smb
