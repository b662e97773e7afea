#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>

namespace kel::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

std::optional<std::string> move_to_trash(const std::filesystem::path& path) {
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  GError* raw_error = nullptr;
  // GIO's local backend renames the named entry into the Trash of its volume (lstat, no link
  // followed) and refuses volumes where that is impossible rather than deleting.
  if (g_file_trash(file.get(), nullptr, &raw_error)) return std::nullopt;
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  return std::string(error ? error->message : "the item could not be moved to the Trash");
}

}  // namespace kel::platform
