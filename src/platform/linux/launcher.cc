/*
 * Opens files and addresses through GIO, with the desktop's default program or the one registered
 * for a content type. An empty result means the launch was accepted; otherwise the text says why
 * it was not. GLib objects, strings and errors sit in unique_ptrs with matching deleters, so early
 * returns release them too.
 */
#include "platform/launcher.h"

#include <gio/gio.h>

#include <memory>

namespace kel::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

}  // namespace

std::optional<std::string> open_with_default_app(const std::filesystem::path& path) {
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<gchar, GFree> uri(g_file_get_uri(file.get()));
  GError* raw_error = nullptr;
  // Asking for the type first gives a clear message for a missing file before any launch.
  std::unique_ptr<GFileInfo, GObjectUnref> info(g_file_query_info(
      file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &raw_error));
  // A null info means the query failed, and the error it filled is now ours to free. On success
  // raw_error is still null, which GLib requires before the same variable is passed to the launch
  // below.
  if (info == nullptr) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    return std::string(error ? error->message : "cannot read the file");
  }
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error)) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    return std::string(error ? error->message : "no program could open the file");
  }
  return std::nullopt;
}

std::optional<std::string> open_with_app_for_type(const std::filesystem::path& path,
                                                  const std::string& content_type) {
  // FALSE also accepts programs that take only local paths and not URIs.
  std::unique_ptr<GAppInfo, GObjectUnref> app(
      g_app_info_get_default_for_type(content_type.c_str(), FALSE));
  if (!app) return "no program is associated with " + content_type;
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  // A one-element list on the stack is enough: the launch only reads it, and `file` keeps
  // ownership of the GFile, so the list must not be freed.
  GList files{file.get(), nullptr, nullptr};
  GError* raw_error = nullptr;
  if (!g_app_info_launch(app.get(), &files, nullptr, &raw_error)) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    return std::string(error ? error->message : "the program could not be started");
  }
  return std::nullopt;
}

std::optional<std::string> open_uri_with_default_app(const std::string& uri) {
  GError* raw_error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error)) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    return std::string(error ? error->message : "no program could open the address");
  }
  return std::nullopt;
}

}  // namespace kel::platform
