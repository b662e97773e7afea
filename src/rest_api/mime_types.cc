/*
 * Cuts the name from the path, takes its extension and looks it up in a small table, with a
 * general binary type as the answer when nothing fits.
 */
#include "rest_api/mime_types.h"

namespace kel::rest {

std::string_view mime_for_download(std::string_view name_or_path) {
  // Dropping the folders first keeps a dot in a folder name from counting: "v1.zip/readme" has no
  // extension.
  std::string_view name = name_or_path.substr(name_or_path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Row kTable[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"mp4", "video/mp4"},        {"mp3", "audio/mpeg"},
      {"pdf", "application/pdf"},  {"zip", "application/zip"},
  };
  for (const Row& r : kTable)
    if (r.ext == ext) return r.mime;
  return "application/octet-stream";
}

}  // namespace kel::rest
