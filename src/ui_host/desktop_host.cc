// The desktop host: GTK 3 windows with WebKit2GTK 4.1 web views on the X11 backend (Wayland can
// neither report minimising nor let a window place itself). Pages come from the "kel" URI scheme
// (kel://app/<path>), cached thumbnails from "kelthumb"; commands arrive through the "kel"
// script-message handler and are answered through its reply; events are delivered by
// evaluate_javascript. GTK is touched only on the main thread: every other thread posts work to
// the main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/http_message.h"
#include "ui_host/json_nesting.h"
#include "ui_host/web_host.h"

namespace kel::ui_host {
namespace {

using Json = nlohmann::json;

constexpr char kAppPrefix[] = "kel://app/";
constexpr char kThumbPrefix[] = "kelthumb://file/";
constexpr char kCloseEvent[] = "window_close_requested";

// Gives `s` as a quoted JSON string that can be put straight into a script or an answer envelope.
// Bytes that are not UTF-8 are replaced; with the default error handler dump() would throw on
// them.
std::string json_text(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A null `s` simply does not match, so the results of WebKit getters that may be null can be
// passed in unchecked.
bool starts_with(const char* s, const char* prefix) {
  return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Callable from any thread. The function is moved to the heap and belongs to the idle source: its
// destroy callback deletes it after the run, and also when the source is dropped without having
// run.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the source run once; otherwise the main loop would call the function again and
        // again.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class DesktopHost;

// The address of a HostWindow is given to GTK and WebKit as signal data, so it must not move while
// the window lives. The map therefore holds it through a unique_ptr.
struct HostWindow {
  DesktopHost* host = nullptr;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set when the page listens for kCloseEvent and cleared when it stops. It is a flag and not a
  // count: after two listens a single unlisten already clears it.
  bool close_listener = false;
  std::function<void()> on_event;  // resize and state changes; main thread only
};

// Callers on other threads name windows by label only. The work is posted and the label is looked
// up on the main thread, so a window that has closed meanwhile is skipped and not touched. Two
// things are kept outside the main thread under their own mutexes: the label sets behind
// window_exists and is_minimized, and the queue of events for the pages.
class DesktopHost final : public WebHost {
 public:
  // Must run on the thread that will run the GTK loop: the id stored here later decides whether a
  // call runs directly or is posted and waited for.
  explicit DesktopHost(HostConfig config)
      : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {}

  // The widgets are destroyed while the HostWindow records still exist, because signals sent
  // during destruction carry pointers to those records.
  ~DesktopHost() override {
    for (auto& [label, w] : windows_)
      if (w->window) gtk_widget_destroy(w->window);
    windows_.clear();
  }

  // The schemes must be registered before the first window is created, since create_window starts
  // loading a "kel" address at once. The default icon is also set first, so that it applies to
  // these windows.
  void start() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, "kel", &DesktopHost::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, "kelthumb", &DesktopHost::on_thumb_scheme, this,
                                           nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "kel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "kel");
    webkit_security_manager_register_uri_scheme_as_secure(sm, "kelthumb");
    set_default_icon();
    for (const auto& spec : config_.windows) create_window(spec);
  }

  // Blocks until the function posted by exit() ends the loop. That function sets exit_code_ on
  // this same thread before it quits, so the value needs no lock.
  int run() override {
    gtk_main();
    return exit_code_;
  }

  // Threads still ending may wait for a window to open or a dialog to answer: the main context
  // keeps running their requests. A page's command now meets the closed dispatcher.
  void serve_main_thread_until(const std::function<bool()>& done,
                               std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The limit is tested between iterations only, so one long dispatch, such as a dialog left
    // open, can run past it.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // FALSE means the iteration does not wait for work. The sleep happens only when nothing was
      // ready, so a backlog of posted functions drains without pauses.
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void broadcast(std::string event, std::string payload_json) override {
    queue_event({}, std::move(event), std::move(payload_json));
  }

  // Answers from the locked label set and not from windows_, which belongs to the main thread, so
  // no caller has to wait for the loop. The answer can lag: after close_window it stays true until
  // the posted destruction has run.
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(state_mu_);
    return existing_.count(std::string(label)) > 0;
  }
  bool is_minimized(std::string_view label) override {
    std::lock_guard lock(state_mu_);
    return minimized_.count(std::string(label)) > 0;
  }

  void show_window(std::string_view label) override {
    on_main(label, [](HostWindow& w) {
      gtk_widget_show_all(w.window);
      gtk_window_present(GTK_WINDOW(w.window));
    });
  }
  void hide_window(std::string_view label) override {
    on_main(label, [](HostWindow& w) { gtk_widget_hide(w.window); });
  }
  void unminimize_window(std::string_view label) override {
    on_main(label, [](HostWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void focus_window(std::string_view label) override {
    on_main(label, [](HostWindow& w) {
      gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
    });
  }
  // The size is in GTK's logical pixels and is not divided by the scale factor, unlike the
  // coordinates that set_window_position takes.
  void set_window_size(std::string_view label, std::uint32_t wd, std::uint32_t ht) override {
    on_main(label, [wd, ht](HostWindow& w) {
      gtk_window_resize(GTK_WINDOW(w.window), static_cast<int>(wd), static_cast<int>(ht));
    });
  }
  void set_window_min_size(std::string_view label, std::uint32_t wd, std::uint32_t ht) override {
    on_main(label, [wd, ht](HostWindow& w) { apply_min_size(w, wd, ht); });
  }

  std::string open_window(const WindowSpec& spec) override {
    // On the main thread the window must be created directly. Posting and then waiting there would
    // block the very loop that has to run the posted function.
    if (std::this_thread::get_id() == main_thread_) return create_window(spec);
    // The promise is shared because std::function needs a copyable closure. The text it delivers
    // is empty on success and the reason otherwise.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    post_to_main([this, spec, done] { done->set_value(create_window(spec)); });
    return answer.get();
  }

  // The destruction is posted even from the main thread, so a caller inside one of the window's
  // own handlers does not lose the window in the middle of the call.
  void close_window(std::string_view label) override {
    std::string l(label);
    post_to_main([this, l] { destroy_window(l); });
  }

  void exit(int code) override {
    post_to_main([this, code] {
      exit_code_ = code;
      // Once the loop has ended, a late request (run while the end of the process is served)
      // has no loop to end.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // Blocks the calling thread until the user has closed the dialog. The title is copied into the
  // closure, so the closure does not depend on the caller's view.
  DialogAnswer pick_folder(std::string_view title) override {
    return on_main_wait([this, t = std::string(title)] {
      return run_chooser(t, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "");
    });
  }
  DialogAnswer pick_save_path(std::string_view title, std::string_view name) override {
    return on_main_wait([this, t = std::string(title), n = std::string(name)] {
      return run_chooser(t, GTK_FILE_CHOOSER_ACTION_SAVE, n);
    });
  }

  std::optional<Rect> window_outer_size(std::string_view label) override {
    return on_main_sync<std::optional<Rect>>([this, l = std::string(label)]() -> std::optional<Rect> {
      auto it = windows_.find(l);
      if (it == windows_.end() || !it->second->window) return std::nullopt;
      GtkWidget* widget = it->second->window;
      // GDK measures in logical pixels, while the rectangle returned is in physical ones: a frame
      // of 800 by 600 at scale 2 is reported as 1600 by 1200.
      int scale = std::max(1, gtk_widget_get_scale_factor(widget));
      GdkWindow* gdk = gtk_widget_get_window(widget);
      if (gdk && gtk_widget_get_visible(widget)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return Rect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
      }
      // A window that is hidden or not yet realized has no frame to measure. Its size is then
      // given without the window manager's frame, and the position is reported as 0, 0.
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
      return Rect{0, 0, width * scale, height * scale};
    });
  }

  std::optional<Rect> monitor_work_area(std::string_view label) override {
    return on_main_sync<std::optional<Rect>>([this, l = std::string(label)]() -> std::optional<Rect> {
      auto it = windows_.find(l);
      if (it == windows_.end() || !it->second->window) return std::nullopt;
      GdkDisplay* display = gtk_widget_get_display(it->second->window);
      if (!display) return std::nullopt;
      GdkMonitor* monitor = nullptr;
      if (GdkWindow* gdk = gtk_widget_get_window(it->second->window))
        monitor = gdk_display_get_monitor_at_window(display, gdk);
      // The monitor under the window is preferred, then the primary one, then the first in the
      // list. X11 need not have a primary monitor, so the last step is needed.
      if (!monitor) monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return std::nullopt;
      GdkRectangle area;
      // The work area leaves out panels and docks. It is scaled to physical pixels below, so it
      // can be compared with window_outer_size and used to compute a position for
      // set_window_position.
      gdk_monitor_get_workarea(monitor, &area);
      int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    });
  }

  void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    on_main(label, [x, y](HostWindow& w) {
      int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      // Takes physical pixels, as the two queries above return them, and divides by the scale for
      // GTK. The division drops the remainder: x = 1001 at scale 2 moves the window to 500.
      gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
    });
  }

  // Replaces the earlier handler, and an empty function removes it. The window must already exist
  // when the posted function runs; for an unknown label the handler is dropped.
  void set_window_event_handler(std::string_view label, std::function<void()> handler) override {
    on_main(label, [handler = std::move(handler)](HostWindow& w) { w.on_event = handler; });
  }

  std::string write_clipboard_text(std::string_view text) override {
    std::string t(text);
    post_to_main([t] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t.c_str(),
                             static_cast<gint>(t.size()));
    });
    // Success is reported before the main loop has set the text, so the result tells nothing about
    // the clipboard itself.
    return {};
  }

 private:
  template <class Fn>
  void on_main(std::string_view label, Fn fn) {
    // The label is copied because the view may be gone by the time the posted function runs.
    std::string l(label);
    post_to_main([this, l, fn] {
      auto it = windows_.find(l);
      if (it != windows_.end() && it->second->window) fn(*it->second);
    });
  }

  // Runs `fn` on the main thread and waits for its answer (at once when already there).
  template <class T, class Fn>
  T on_main_sync(Fn fn) {
    // The direct call is required on the main thread, for the same reason as in open_window. From
    // other threads the wait has no time limit, so the main context must keep running.
    if (std::this_thread::get_id() == main_thread_) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    post_to_main([done, fn] { done->set_value(fn()); });
    return answer.get();
  }

  template <class Fn>
  DialogAnswer on_main_wait(Fn fn) {
    if (std::this_thread::get_id() == main_thread_) return fn();
    auto done = std::make_shared<std::promise<DialogAnswer>>();
    auto answer = done->get_future();
    post_to_main([done, fn] { done->set_value(fn()); });
    return answer.get();
  }

  // Main thread only. gtk_dialog_run runs a nested loop, so posted work goes on while the dialog
  // is open and may even destroy windows; nothing taken from windows_ is used after it. Cancelling
  // leaves both path and error empty, which tells it apart from a failure.
  DialogAnswer run_chooser(const std::string& title, GtkFileChooserAction action,
                           const std::string& name) {
    GtkWindow* parent = nullptr;
    if (auto it = windows_.find("main"); it != windows_.end() && it->second->window)
      parent = GTK_WINDOW(it->second->window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
        action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Select", GTK_RESPONSE_ACCEPT,
        nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // GTK asks before an existing file is chosen, so an accepted save path may name a file that
      // the user has agreed to replace.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    }
    DialogAnswer answer;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        // The name comes in the encoding of file names and need not be UTF-8. It is copied because
        // the returned buffer has to be released with g_free.
        answer.path = std::string(file);
        g_free(file);
      }
    }
    gtk_widget_destroy(dialog);
    return answer;
  }

  static void apply_min_size(HostWindow& w, std::uint32_t wd, std::uint32_t ht) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(wd);
    geometry.min_height = static_cast<int>(ht);
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  // The icon is optional: if it is missing or cannot be decoded, the windows keep the desktop's
  // default.
  void set_default_icon() {
    if (config_.icon_path.empty() || !config_.router) return;
    auto icon = config_.router->asset(config_.icon_path);
    if (!icon) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, 16, 16);
    // The image is complete only after the loader has been closed without error, so both calls
    // must succeed before the pixbuf is used.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()),
                                      icon->body.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
      // The pixbuf belongs to the loader. GTK takes its own reference to it, so the loader can be
      // released below.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_default_icon(pixbuf);
    }
    g_object_unref(loader);
  }

  // Both sets change under one lock. Passing false twice removes the label from both, so a closed
  // window does not remain listed as minimized.
  void update_state(const std::string& label, bool exists, bool minimized) {
    std::lock_guard lock(state_mu_);
    if (exists) existing_.insert(label); else existing_.erase(label);
    if (minimized) minimized_.insert(label); else minimized_.erase(label);
  }

  // Main thread only. A label that is already open counts as success, and the open window is left
  // as it is. The record enters windows_ at the very end; moving the unique_ptr there does not
  // change the address already given to the signal handlers.
  std::string create_window(const WindowSpec& spec) {
    if (windows_.count(spec.label)) return {};
    auto w = std::make_unique<HostWindow>();
    w->host = this;
    w->spec = spec;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) return "The window " + spec.label + " cannot be created.";
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
    if (spec.min_width || spec.min_height) apply_min_size(*w, spec.min_width, spec.min_height);
    if (!spec.resizable) {
      // A window GTK itself marks not resizable takes its page's natural size and ignores the
      // size asked for; fixing minimum and maximum keeps both the size and the restriction.
      GdkGeometry fixed{};
      // Geometry hints are replaced as a whole, so for a window that is not resizable these take
      // the place of the minimum set just above.
      fixed.min_width = fixed.max_width = static_cast<int>(spec.width);
      fixed.min_height = fixed.max_height = static_cast<int>(spec.height);
      gtk_window_set_geometry_hints(win, nullptr, &fixed,
                                    GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_keep_above(win, spec.always_on_top);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      // Real transparency needs a visual with an alpha channel and a running compositor. The
      // visual has to be chosen before the window is realized, hence before anything shows it.
      if (visual && gdk_screen_is_composited(screen)) gtk_widget_set_visual(w->window, visual);
      gtk_widget_set_app_paintable(w->window, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string signal = "script-message-with-reply-received::kel";
    // The signal is connected before the handler name is registered, so no message can arrive
    // unheard. The detail after "::" must be the same name as the one registered.
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&DesktopHost::on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kel", nullptr);
    // The content manager can only be given to a web view at construction, which is why it is
    // prepared first. The view keeps its own reference, so the local one is dropped afterwards.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                           "web-context", webkit_web_context_get_default(),
                                           nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.transparent) {
      // The web view paints an opaque background by default, which would cover the transparent
      // window.
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    // Connected before the load below, so the first navigation already passes through
    // on_decide_policy.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&DesktopHost::on_decide_policy), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&DesktopHost::on_delete), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&DesktopHost::on_window_state),
                     w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&DesktopHost::on_configure),
                     w.get());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    std::string uri = std::string(kAppPrefix) + spec.url;
    webkit_web_view_load_uri(w->view, uri.c_str());
    // A negative margin means that no placement is asked for; 0 puts the window right against the
    // corner of the work area.
    if (spec.margin >= 0) place_bottom_right(*w);
    if (spec.visible) gtk_widget_show_all(w->window);
    // Other threads may see the window from here on, a little before it is in windows_. Work they
    // post for it still finds it, because the main loop runs that work only after this function
    // has returned.
    update_state(spec.label, true, false);
    windows_[spec.label] = std::move(w);
    return {};
  }

  static void place_bottom_right(HostWindow& w) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // The margin is in physical pixels, while the work area and the window size are logical. At
    // scale 1, an area of 1920 by 1040 at 0, 0, a window of 300 by 200 and a margin of 20 give the
    // position 1600, 820; at scale 2 the same margin counts as 10.
    int margin = w.spec.margin / scale;
    gtk_window_move(GTK_WINDOW(w.window),
                    area.x + area.width - static_cast<int>(w.spec.width) - margin,
                    area.y + area.height - static_cast<int>(w.spec.height) - margin);
  }

  // Several close requests may be queued for one label; those after the first find nothing and
  // return.
  void destroy_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    GtkWidget* window = it->second->window;
    windows_.erase(it);
    update_state(label, false, false);
    if (window) gtk_widget_destroy(window);
  }

  // A close request from the window manager or the page's own close command: a page that listens
  // for it decides (it saves first and quits); otherwise "main" ends the application and any
  // other window closes.
  void request_close(HostWindow& w) {
    // While the page listens, nothing is closed here, not even for the page's own close command:
    // that only sends the event again. The page has to stop listening or end the application in
    // another way.
    if (w.close_listener) {
      queue_event(w.spec.label, kCloseEvent, "null");
    } else if (w.spec.label == "main") {
      exit(0);
    } else {
      // The label is copied because the window is destroyed in a later turn of the loop. The
      // signal handler or command that called this still uses `w` until it returns.
      std::string label = w.spec.label;
      post_to_main([this, label] { destroy_window(label); });
    }
  }

  // Callable from any thread. Only the first event after a drain posts a new one: three events
  // queued before the main loop gets its turn cost one posted function and arrive together, in the
  // order they were queued.
  void queue_event(std::string target, std::string event, std::string payload) {
    bool schedule = false;
    {
      std::lock_guard lock(event_mu_);
      events_.push_back({std::move(target), std::move(event), std::move(payload)});
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (schedule) post_to_main([this] { drain_events(); });
  }

  void drain_events() {
    std::vector<QueuedEvent> batch;
    {
      std::lock_guard lock(event_mu_);
      // The batch is taken and the flag cleared under the same lock. An event queued later
      // therefore schedules its own drain, and none can be left waiting in the queue. The scripts
      // then run without the lock.
      batch.swap(events_);
      drain_scheduled_ = false;
    }
    for (const auto& e : batch) {
      // Event "a" with payload {"n":1} becomes a call of deliver("a",{"n":1}). The name is quoted
      // here, but the payload goes in as it stands and must already be JSON text. A page that has
      // not set up the bridge skips the call.
      std::string script = "window.__kelBridge&&window.__kelBridge.deliver(" + json_text(e.event) +
                           "," + (e.payload.empty() ? std::string("null") : e.payload) + ");";
      // An event goes only to windows that exist now. One for an unknown label is dropped, and a
      // window opened later does not receive it.
      for (auto& [label, w] : windows_) {
        if (!e.target.empty() && label != e.target) continue;
        if (!w->view) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    }
  }

  // Arguments of the wrong JSON kind fail the call instead of escaping into the GTK loop.
  void run_builtin(HostWindow& w, PageCall call) {
    // Copied first, because `call` is moved into the next function and the catch block still needs
    // a way to answer.
    auto reply = call.reply;
    try {
      run_builtin_unchecked(w, std::move(call));
    } catch (const Json::exception& e) {
      reply(false, json_text(std::string("invalid args: ") + e.what()));
    }
  }

  void run_builtin_unchecked(HostWindow& w, PageCall call) {
    // Parsing does not throw: broken text gives a discarded value, which is not an object, so it
    // is treated as empty arguments. A key holding the wrong type does throw in value(), and
    // run_builtin turns that into a failed call.
    Json args = Json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = Json::object();
    auto ok = [&](const Json& v) { call.reply(true, v.dump(-1, ' ', false, Json::error_handler_t::replace)); };
    const std::string& cmd = call.command;
    GtkWindow* win = GTK_WINDOW(w.window);

    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
      // Only listening for the close event changes anything here. Other events are delivered to
      // the page's bridge whether or not the page has announced a listener to the host.
      if (args.value("event", std::string()) == kCloseEvent)
        w.close_listener = cmd == "plugin:event|listen";
      return ok(nullptr);
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
      std::string event = args.value("event", std::string());
      if (event.empty()) return call.reply(false, json_text("An event name is required."));
      std::string payload = args.contains("payload") ? args["payload"].dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
      std::string target;
      if (cmd == "plugin:event|emit_to") {
        target = args.value("target", std::string());
        if (args.contains("target") && args["target"].is_object())
          target = args["target"].value("label", std::string());
        // An empty target in the queue means every window, so an emit_to without a target must
        // stop here instead of becoming a broadcast.
        if (target.empty()) return ok(nullptr);
      }
      queue_event(target, event, payload);
      return ok(nullptr);
    }
    if (cmd == "plugin:clipboard-manager|write_text") {
      std::string text = args.value("text", std::string());
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
      return ok(nullptr);
    }
    // A command outside the window group fails, while an unknown operation within it reaches the
    // quiet success at the end.
    if (cmd.rfind("plugin:window|", 0) != 0)
      return call.reply(false, json_text("Command " + cmd + " is not available."));

    std::string op = cmd.substr(std::strlen("plugin:window|"));
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // A window that is not yet realized has no GdkWindow. Its state is then taken as 0, which
    // reads as neither minimized nor fullscreen.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (op == "show") {
      gtk_widget_show_all(w.window);
      gtk_window_present(win);
    } else if (op == "close") {
      // Any closing is only queued by this call, so `w` is still valid for the answer below.
      request_close(w);
    } else if (op == "minimize") {
      gtk_window_iconify(win);
    } else if (op == "maximize") {
      gtk_window_maximize(win);
    } else if (op == "unmaximize") {
      gtk_window_unmaximize(win);
    } else if (op == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win); else gtk_window_maximize(win);
    } else if (op == "set_fullscreen") {
      if (args.value("value", false)) gtk_window_fullscreen(win); else gtk_window_unfullscreen(win);
    } else if (op == "set_size") {
      Json size = args.value("value", Json::object());
      int width = size.value("width", 0);
      int height = size.value("height", 0);
      // Sizes count as logical unless the page says "Physical": 1600 by 1200 at scale 2 then
      // becomes 800 by 600. A missing, zero or negative side leaves the window unchanged, and the
      // command still succeeds.
      if (size.value("type", std::string("Logical")) == "Physical") {
        int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
        width /= scale;
        height /= scale;
      }
      if (width > 0 && height > 0) gtk_window_resize(win, width, height);
    } else if (op == "start_dragging") {
      start_drag(w);
    } else if (op == "is_maximized") {
      // GTK returns an int here; without the cast the page would receive 1 or 0 instead of true or
      // false.
      return ok(static_cast<bool>(gtk_window_is_maximized(win)));
    } else if (op == "is_minimized") {
      return ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    } else if (op == "is_fullscreen") {
      return ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    } else if (op == "is_visible") {
      return ok(static_cast<bool>(gtk_widget_get_visible(w.window)));
    } else if (op == "is_focused") {
      return ok(static_cast<bool>(gtk_window_is_active(win)));
    } else if (op == "scale_factor") {
      return ok(static_cast<double>(gtk_widget_get_scale_factor(w.window)));
    } else if (op == "inner_size" || op == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      int scale = gtk_widget_get_scale_factor(w.window);
      // Given in physical pixels, so a page can hand the result back to set_size with the type
      // "Physical" and get the same window size.
      return ok(Json{{"width", width * scale}, {"height", height * scale}});
    } else if (op == "title") {
      const char* title = gtk_window_get_title(win);
      return ok(std::string(title ? title : ""));
    }
    // Window operations that have no effect on this desktop (such as the taskbar progress)
    // succeed quietly, as on a desktop without that feature.
    ok(nullptr);
  }

  static void start_drag(HostWindow& w) {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Hands the move over to the window manager as a drag with button 1, starting from the
    // pointer's present position on the screen. Without a pointer device the command does nothing.
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  }

  // Runs on the main thread for each message a page posts. TRUE tells WebKit that the reply is
  // taken care of, either given at once through `answer` or later through the reference kept
  // below.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    DesktopHost* host = w->host;
    const char* page = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    JSCContext* ctx = jsc_value_get_context(value);
    auto answer = [ctx, reply](bool ok, const std::string& json) {
      // Failures travel as an ordinary reply too: the page receives one string and reads "ok" in
      // it to tell a value from an error. `json` must already be JSON text, which is why plain
      // messages go through json_text.
      std::string envelope = ok ? "{\"ok\":true,\"value\":" + json + "}"
                                : "{\"ok\":false,\"error\":" + json + "}";
      JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    // Only the app's own pages may call commands.
    if (!starts_with(page, kAppPrefix)) {
      answer(false, json_text("Commands are refused to pages of another origin."));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message_text = text ? text : "";
    g_free(text);
    // Checked on the raw text, before a tree is built from it, because writing nested arguments
    // out again below recurses once for each level.
    if (!json_nesting_within(message_text)) {
      answer(false, json_text(json_nesting_error()));
      return TRUE;
    }
    Json message = Json::parse(message_text, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      answer(false, json_text("Malformed command message."));
      return TRUE;
    }

    // The context and the reply are only borrowed during the signal, but the answer may come much
    // later. Both get a reference here, and the deleter gives both back once the last copy of the
    // callback is gone.
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    auto shared = std::shared_ptr<WebKitScriptMessageReply>(
        reply, [ctx](WebKitScriptMessageReply* r) {
          webkit_script_message_reply_unref(r);
          g_object_unref(ctx);
        });
    // Shared by all copies of the callback, so that exactly one answer is sent. exchange returns
    // the earlier value, and a second call, from whichever thread, finds true and returns.
    auto done = std::make_shared<std::atomic<bool>>(false);
    PageCall call;
    call.window = w->spec.label;
    call.command = message["cmd"].get<std::string>();
    call.args_json = message.contains("args") ? message["args"].dump(-1, ' ', false, Json::error_handler_t::replace) : "{}";
    call.reply = [shared, ctx, done](bool ok, std::string json) {
      if (done->exchange(true)) return;
      // The router may answer from another thread, but the JavaScript value must be made on the
      // main one. Capturing `shared` also keeps `ctx` alive until then.
      post_to_main([shared, ctx, ok, json = std::move(json)] {
        std::string envelope = ok ? "{\"ok\":true,\"value\":" + json + "}"
                                  : "{\"ok\":false,\"error\":" + json + "}";
        JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
        webkit_script_message_reply_return_value(shared.get(), v);
        g_object_unref(v);
      });
    };
    std::string label = w->spec.label;
    // The window is found again by its label, because it may have been destroyed before the router
    // hands the command back. This callback reads windows_, so it has to be called on the main
    // thread.
    host->config_.router->route(std::move(call), [host, label](PageCall builtin) {
      auto it = host->windows_.find(label);
      if (it == host->windows_.end()) return builtin.reply(false, json_text("Window is gone."));
      host->run_builtin(*it->second, std::move(builtin));
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Requests for a new window, such as links with a target, are refused; windows come only from
    // create_window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decisions, such as those about responses, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Navigation stays within the application's pages and the blank page. A missing address
    // matches neither and is refused.
    if (starts_with(uri, kAppPrefix) || (uri && std::strcmp(uri, "about:blank") == 0)) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    w->host->request_close(*w);
    // TRUE stops GTK's default handling, which would destroy the window at once and bypass the
    // decision in request_close.
    return TRUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Updated before the handler runs, so a handler that asks is_minimized sees the new state. The
    // lock is already released by then, so asking cannot block.
    w->host->update_state(w->spec.label, true, minimized);
    if (w->on_event) {
      auto handler = w->on_event;  // the handler may replace itself
      handler();
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    if (w->on_event) {
      auto handler = w->on_event;
      handler();
    }
    return FALSE;
  }

  static void respond(WebKitURISchemeRequest* request, int status, const std::string& type,
                      std::string body, const std::string& csp) {
    // The bytes are handed over without copying the content: the GBytes points into this string
    // and deletes it when the last reference, held by the stream, is gone.
    auto* copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        copy);
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // A MIME type with parameters is not recognised as a style sheet; pages are UTF-8 anyway.
    std::string mime = type.substr(0, type.find(';'));
    // "text/css; charset=utf-8" is passed here as "text/css"; the full text goes into the header
    // below.
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // These headers replace the response's own, so the type goes in here as well.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<DesktopHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageAsset> asset;
    if (starts_with(uri, kAppPrefix) && path) {
      std::string p = std::strcmp(path, "/") == 0 || *path == '\0' ? "/index.html" : path;
      asset = host->config_.router->asset(p);
    }
    if (!asset) return respond(request, 404, "text/plain", "Not found", "");
    // The policy is attached to HTML documents only. The type is tested before the body is moved
    // out of the asset.
    bool html = asset->content_type.rfind("text/html", 0) == 0;
    respond(request, 200, asset->content_type, std::move(asset->body),
            html ? host->config_.csp : "");
  }

  static void on_thumb_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<DesktopHost*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::filesystem::path> file;
    // Both sides are checked: the view that asks must be showing one of the application's pages,
    // and the address must have the expected form. Otherwise `file` stays empty and the answer is
    // 404.
    if (starts_with(page, kAppPrefix) && starts_with(uri, kThumbPrefix)) {
      std::string encoded = uri + std::strlen(kThumbPrefix);
      // The query is cut off before decoding, so an encoded question mark stays part of the name:
      // "a%3Fb.png?v=2" becomes "a%3Fb.png" and then "a?b.png".
      if (auto q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
      if (auto decoded = http::percent_decode(encoded, false))
        file = host->config_.router->local_file(*decoded);
    }
    gchar* contents = nullptr;
    gsize length = 0;
    if (!file || !g_file_get_contents(file->c_str(), &contents, &length, nullptr))
      return respond(request, 404, "text/plain", "Not found", "");
    // Built with the length, because image data may contain zero bytes.
    std::string body(contents, length);
    g_free(contents);
    respond(request, 200, http::content_type_for(file->string()), std::move(body), "");
  }

  struct QueuedEvent {
    std::string target;  // empty: every window
    std::string event;
    std::string payload;
  };

  HostConfig config_;
  // Set once in the constructor and then only read, so any thread may compare against it without a
  // lock.
  std::thread::id main_thread_;
  std::map<std::string, std::unique_ptr<HostWindow>> windows_;  // main thread only
  int exit_code_ = 0;

  // Guards the two label sets below. The main thread writes them through update_state, and any
  // thread may read them.
  std::mutex state_mu_;
  std::set<std::string> existing_;
  std::set<std::string> minimized_;

  // Guards the queue and the flag below, which must change together.
  std::mutex event_mu_;
  std::vector<QueuedEvent> events_;
  // True from the moment a drain is posted until that drain has taken the batch.
  bool drain_scheduled_ = false;
};

}  // namespace

std::unique_ptr<WebHost> make_desktop_host(HostConfig config, std::string& error) {
  // Without a GPU (virtual and remote X displays) the DMA-BUF renderer shows no page updates.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Must come before GTK is initialized, because the backend is chosen when the display is opened.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init, this returns FALSE when no display can be opened instead of ending the
  // process, so the caller gets an error text.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "no X11 display can be opened";
    return nullptr;
  }
  auto host = std::make_unique<DesktopHost>(std::move(config));
  // Called once the host has its final place on the heap, because its address is registered with
  // WebKit as data for the scheme handlers.
  host->start();
  return host;
}

}  // namespace kel::ui_host
