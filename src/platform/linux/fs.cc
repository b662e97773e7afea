#include "platform/fs.h"

#include <sys/stat.h>

namespace kel::platform {

std::optional<std::int64_t> file_mtime_seconds(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // tv_nsec is never negative, so tv_sec already is the floor, also before 1970.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace kel::platform
