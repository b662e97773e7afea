/*
 * Shows a path in the desktop's file manager by calling ShowItems over the session bus, which can
 * highlight the item itself. If the bus or the call fails, it opens the parent folder with the
 * default application instead, and reports an error only when both ways fail.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include <memory>

#include "platform/launcher.h"

namespace kel::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

}  // namespace

std::optional<std::string> show_in_file_manager(const std::filesystem::path& path) {
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<gchar, GFree> uri(g_file_get_uri(file.get()));
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::string bus_error;
  if (bus) {
    // The "^as" format reads the array up to its null entry.
    const gchar* uris[] = {uri.get(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw_error);
    if (reply) {
      g_variant_unref(reply);
      return std::nullopt;
    }
  }
  // At most one of the two bus steps has set this, as the call is skipped without a connection.
  if (raw_error) {
    bus_error = raw_error->message;
    g_error_free(raw_error);
  }
  auto folder_error = open_with_default_app(path.parent_path().empty() ? "." : path.parent_path());
  if (!folder_error) return std::nullopt;
  return bus_error.empty() ? *folder_error : bus_error + "; " + *folder_error;
}

}  // namespace kel::platform
