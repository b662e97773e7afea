/*
 * Checks that show_in_file_manager asks the desktop's file manager over D-Bus to show an item,
 * with the path turned into a file URI. A private session bus replaces the user's own, and a fake
 * file manager runs on it in its own thread with its own GLib main loop. The fake takes the
 * well-known name, records the URIs it receives and answers. The mutex guards the URI list and the
 * ready flag, which both threads use.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel::platform {
namespace {

// GDBus uses this description to match incoming calls: an array of strings for the URIs, then one
// string for the startup id.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)xml";

// A file manager on a private session bus that records the URIs it is asked to show.
class FakeFileManager {
 public:
  // The thread starts in the body, when all members are already built. Waiting for ready_ makes
  // sure the name was requested before the test makes its call, and that loop_ is set for the
  // destructor.
  explicit FakeFileManager(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    // run() uses this object's members until it returns, so the thread has to end before they are
    // destroyed.
    thread_.join();
  }
  // Returns a copy taken under the lock, as on_call may be adding to the list on the other thread.
  std::vector<std::string> uris() {
    std::lock_guard lock(mu_);
    return uris_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The & in the format borrows the strings from params instead of copying them, so only the
      // iterator needs freeing.
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mu_);
      while (g_variant_iter_next(iter, "&s", &uri)) self->uris_.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    // Sends an empty reply after the URIs are stored, so a caller that waits for it finds them
    // already in the list.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers calls to the context that is the
    // thread's default at that time, and this is the one the loop runs.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static because GDBus keeps using the table after the registration call returns.
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name can already
    // call it.
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::string> uris_;
};

TEST(FileManagerTest, ShowItemsReceivesTheItemsFileUri) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);  // points DBUS_SESSION_BUS_ADDRESS at the private bus
  {
    // The inner block ends the fake and its connection before the bus is stopped.
    FakeFileManager manager(g_test_dbus_get_bus_address(bus));
    EXPECT_EQ(show_in_file_manager("/srv/a b/what?.txt"), std::nullopt);
    // The space becomes %20 and the question mark %3F, while the slashes stay as they are.
    ASSERT_EQ(manager.uris(), std::vector<std::string>{"file:///srv/a%20b/what%3F.txt"});
  }
  g_test_dbus_stop(bus);  // the bus connection GIO keeps for the process may outlive it
  g_object_unref(bus);
}

}  // namespace
}  // namespace kel::platform
