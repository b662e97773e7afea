#pragma once
// The name an archive download is offered under. A pure function.

#include <string>
#include <string_view>

namespace kel::rest {

// The Content-Disposition of an attachment named `file_name` (any bytes): an ASCII
// filename="..." in which quotes, backslashes, controls and non-ASCII bytes are "_", and the
// exact name as filename*=UTF-8''<percent-encoded> (bytes that are not UTF-8 become U+FFFD).
std::string attachment_disposition(std::string_view file_name);

}  // namespace kel::rest
