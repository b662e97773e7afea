// The desktop host under a virtual X server: a test page in a real WebKitGTK window calls a
// program command through the dispatcher, is refused a built-in command and an unknown name,
// receives an event, and the screen it leaves is captured. Skips when no display or no web
// process can be started on this machine.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "http/http_message.h"
#include "main/app_context.h"
#include "main/page_router.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "ui_host/web_host.h"

namespace kel::shell {
namespace {

using nlohmann::json;
namespace gui = ui_host;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves the smoke page beside the real embedded assets (the bridge among them) and hands the
// page's reports to the test.
class SmokeRouter final : public gui::PageRouter {
 public:
  SmokeRouter(std::shared_ptr<gui::PageRouter> real, std::function<void(std::string, json)> report)
      : real_(std::move(real)), report_(std::move(report)) {}

  void route(gui::PageCall call, const std::function<void(gui::PageCall)>& builtin) override {
    if (call.command == "smoke_report" || call.command == "smoke_event_seen") {
      report_(call.command, json::parse(call.args_json, nullptr, false));
      call.reply(true, "null");
      return;
    }
    real_->route(std::move(call), builtin);
  }
  std::optional<gui::PageAsset> asset(std::string_view path) override {
    for (const char* name : {"/smoke.html", "/smoke.js", "/smoke.css"}) {
      if (path == name) {
        return gui::PageAsset{read_text(std::filesystem::path(KEL_SMOKE_DIR) / (name + 1)),
                              http::content_type_for(path)};
      }
    }
    return real_->asset(path);
  }
  std::optional<std::filesystem::path> local_file(std::string_view path) override {
    return real_->local_file(path);
  }

 private:
  std::shared_ptr<gui::PageRouter> real_;
  std::function<void(std::string, json)> report_;
};

GdkPixbuf* g_screen = nullptr;

void capture_screen() {
  GdkWindow* root = gdk_get_default_root_window();
  g_screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                        gdk_window_get_height(root));
}

TEST(DesktopHost, PageCallsCommandsAndReceivesEvents) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  kel::testing::TempDir tmp;
  kel::testing::EnvGuard env;
  env.set("APPDATA", (tmp.path() / "appdata").string());
  env.set("LOCALAPPDATA", (tmp.path() / "local").string());

  auto ctx = build_app_context();
  ASSERT_TRUE(ctx.ok());
  gui::HostConfig config;
  config.csp = ctx->csp;
  gui::WindowSpec spec = ctx->windows.at(0);
  spec.url = "smoke.html";
  config.windows = {spec};

  json report, event;
  gui::WebHost* host_ptr = nullptr;
  auto real = std::make_shared<ShellRouter>(ctx->permissions, LocalFileScope{}, dispatcher_fn());
  config.router = std::make_shared<SmokeRouter>(real, [&](std::string what, json args) {
    if (what == "smoke_report") {
      report = args;
      host_ptr->broadcast("smoke_ping", R"({"n":7})");
    } else {
      event = args;
      // Give the window a moment to paint before the screen is captured and the loop ends.
      g_timeout_add(
          1000, [](gpointer h) -> gboolean {
            capture_screen();
            static_cast<gui::WebHost*>(h)->exit(0);
            return G_SOURCE_REMOVE;
          },
          host_ptr);
    }
  });

  std::string error;
  auto host = gui::make_desktop_host(config, error);
  if (!host) GTEST_SKIP() << "desktop host cannot start: " << error;
  host_ptr = host.get();
  g_timeout_add_seconds(
      60, [](gpointer h) -> gboolean {
        static_cast<gui::WebHost*>(h)->exit(2);
        return G_SOURCE_REMOVE;
      },
      host.get());
  int code = host->run();
  if (code == 2 && report.is_null()) GTEST_SKIP() << "the web process did not answer in time";
  ASSERT_EQ(code, 0);

  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report["profile"]["ok"], true) << report;
  EXPECT_EQ(report["unknown"], json({{"ok", false}, {"error", "Command nope not found"}}));
  EXPECT_EQ(report["refused"]["error"], "Command plugin:window|set_focus not allowed by ACL");
  EXPECT_EQ(event["payload"], json({{"n", 7}}));
  EXPECT_EQ(report["background"], "rgb(30, 58, 95)") << "the page's style sheet did not load";

  ASSERT_NE(g_screen, nullptr);
  auto png = tmp.path() / "screen.png";
  ASSERT_TRUE(gdk_pixbuf_save(g_screen, png.c_str(), "png", nullptr, nullptr));
  // The page paints a coloured background: the capture must not be one flat colour.
  const guchar* pixels = gdk_pixbuf_get_pixels(g_screen);
  int stride = gdk_pixbuf_get_rowstride(g_screen);
  int channels = gdk_pixbuf_get_n_channels(g_screen);
  bool varied = false;
  for (int y = 0; y < gdk_pixbuf_get_height(g_screen) && !varied; y += 7) {
    for (int x = 0; x < gdk_pixbuf_get_width(g_screen) && !varied; x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      varied = p[0] != pixels[0] || p[1] != pixels[1] || p[2] != pixels[2];
    }
  }
  g_object_unref(g_screen);
  g_screen = nullptr;
  EXPECT_TRUE(varied) << "the captured screen is one flat colour";
  if (const char* keep = std::getenv("KEL_SMOKE_SCREENSHOT")) std::filesystem::copy_file(
      png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace kel::shell
