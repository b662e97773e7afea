/*
 * Brings the desktop program up and takes it down again in one function. run_desktop builds the
 * context, fills the host configuration from it, tries a desktop window and falls back to the
 * browser interface, then installs the shell and event sink through which other code reaches the
 * host. Once the host's loop ends, program work is stopped first and the host is destroyed last.
 */
#include "main/desktop_start.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "commands/app_shell.h"
#include "main/app_context.h"
#include "main/host_adapters.h"
#include "main/page_router.h"
#include "main/shutdown.h"
#include "platform/stack_thread.h"
#include "shared/event_sink.h"
#include "thumbnail_cache/cache_store.h"
#include "ui_host/web_host.h"

namespace kel::shell {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool wants_browser_host() {
  if (env("KELVORANT_UI") == "browser") return true;
  return env("DISPLAY").empty();
}

// KELVORANT_UI_PORT, or 0 (a free port) when unset; nothing when it is not a port number.
std::optional<std::uint16_t> ui_port() {
  std::string text = env("KELVORANT_UI_PORT");
  if (text.empty()) return std::uint16_t{0};
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is tested before narrowing: 65536 cast to 16 bits would become 0 and silently ask
  // for a free port. Trailing text, as in "80x", fails on ptr.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int run_desktop(const DesktopOptions& options) {
  std::optional<Result<AppContext>> built;
  // built is captured by reference and read right after this call, so the call must not return
  // before the lambda has finished.
  bool started = platform::run_on_thread_with_stack(kContextStackBytes, [&] {
    built.emplace(options.build_context ? options.build_context() : build_app_context());
  });
  if (!started) {
    std::fputs("kelVORANT: cannot create a thread with an 8 MiB stack for the application "
               "context.\n", stderr);
    std::abort();
  }
  if (!built || !built->ok()) {
    std::fprintf(stderr, "kelVORANT: the application context failed during creation: %s\n",
                 built ? built->error().c_str() : "no result");
    return kContextFailureExitCode;
  }
  AppContext ctx = std::move(built->value());

  ui_host::HostConfig config;
  config.app_name = ctx.product_name;
  config.windows = ctx.windows;
  config.csp = ctx.csp;
  config.icon_path = "/icons/app-icon.svg";
  // Pages load local files only from the thumbnail cache: never the index databases or other
  // files of the local data folder, and never a source file itself.
  config.router = std::make_shared<ShellRouter>(
      ctx.permissions, LocalFileScope({thumbs::thumbnail_cache_dir()}), dispatcher_fn());
  config.live_state = live_backup_state;

  std::unique_ptr<ui_host::WebHost> host;
  std::string error;
  if (!wants_browser_host()) {
    host = ui_host::make_desktop_host(config, error);
    if (!host) {
      std::fprintf(stderr, "kelVORANT: no desktop window (%s); using the browser interface.\n",
                   error.c_str());
    }
  }
  if (!host) {
    // Read only on the browser path, so a malformed port does not stop a start that got its
    // desktop window.
    auto port = ui_port();
    if (!port) {
      std::fprintf(stderr, "kelVORANT: KELVORANT_UI_PORT must be a port number (0-65535).\n");
      return 1;
    }
    std::string url;
    host = ui_host::make_browser_host(config, *port, error, &url);
    if (!host) {
      std::fprintf(stderr, "kelVORANT: cannot start the browser interface: %s\n", error.c_str());
      return 1;
    }
    std::printf("kelVORANT is running. Open this address in a browser:\n%s\n", url.c_str());
    // run() blocks below, and stdout sent to a pipe or file is normally buffered, so without the
    // flush the address could stay unseen.
    std::fflush(stdout);
  }

  // Installed before setup and the host's loop, so that code running in either finds both.
  set_app_shell(make_host_app_shell(*host));
  set_event_sink(make_host_event_sink(*host));
  if (options.setup) options.setup(options.auto_widget);
  int code = host->run();
  // Everything the program started ends while the host, the shell and the event sink still exist
  // for it.
  stop_program_work(*host);
  // Both adapters hold a plain reference to the host, so they are withdrawn before host.reset()
  // destroys it.
  set_event_sink(nullptr);
  set_app_shell(nullptr);
  host.reset();
  return code;
}

}  // namespace kel::shell
