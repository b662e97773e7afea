#pragma once
// The texts a WebDAV reply is made of: hrefs, HTTP dates and XML element text.

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::webdav {

// "/" followed by `rel` with every byte of each name percent-encoded except the unreserved
// characters (letters, digits, "-", ".", "_", "~"); names stay joined by "/". A folder's href
// ends with "/"; the root is "/".
std::string encode_href(std::string_view rel, bool folder);

// RFC 1123 date in GMT ("Mon, 01 Jan 2024 00:00:00 GMT"); a time before 1970 gives the epoch.
std::string http_date(std::int64_t unix_seconds);

// "&", "<", ">", the double quote and the apostrophe as XML entities.
std::string xml_escape(std::string_view text);

// A name as a client may display it: ill-formed UTF-8 and control characters (which XML cannot
// carry) become U+FFFD.
std::string display_text(std::string_view name);

// The last name of `rel` ("" for the root).
std::string_view last_name(std::string_view rel);

}  // namespace kel::webdav
