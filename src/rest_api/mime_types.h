#pragma once
// The content type of a shared file by its extension, as the LAN pages expect it: the text after
// the last dot of the name, compared exactly ("JPG" is not "jpg"), a short fixed table, and
// "application/octet-stream" for everything else. No file is ever sniffed.

#include <string_view>

namespace kel::rest {

std::string_view mime_for_download(std::string_view name_or_path);

}  // namespace kel::rest
