#pragma once
// The start of both desktop modes: the application context is built on a thread with an 8 MiB
// stack, then a host is chosen (the WebKitGTK window, or the browser host when there is no display
// or KELVORANT_UI=browser), wired to the dispatcher, the AppShell and the event sink, and run on
// the main thread until the application exits.

#include <functional>

#include "main/app_context.h"

namespace kel::shell {

inline constexpr int kContextFailureExitCode = 101;

struct DesktopOptions {
  bool auto_widget = false;
  // Runs once on the main thread after the host has created its windows, before any page command.
  std::function<void(bool auto_widget)> setup;
  // Builds the application context; build_app_context when empty.
  std::function<Result<AppContext>()> build_context;
};

// Returns the process's exit code.
int run_desktop(const DesktopOptions& options);

}  // namespace kel::shell
