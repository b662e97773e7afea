#pragma once
// The end of the desktop program, after its host's event loop has returned. Everything the
// program started is stopped and waited for, each wait bounded, while the host still exists:
// commands are refused, the LAN servers, background passes, search structure builds and shell
// threads stop, thumbnailers are killed with their process groups, and the command pools are
// emptied and joined. The process then ends with _exit once the index databases are closed and
// the output flushed: the destructors of the desktop libraries (GLib, GIO, WebKit) run alongside
// threads of their own that nobody can join, so they are never run.

#include <chrono>

#include "ui_host/web_host.h"

namespace kel::shell {

struct StopLimits {
  std::chrono::milliseconds shell_threads{1000};
  std::chrono::milliseconds servers{2000};
  std::chrono::milliseconds pools{10000};
  std::chrono::milliseconds thumbnail_workers{3000};
};

// Stops the program's own work. `host` serves its main thread meanwhile, for threads that wait
// for it. Returns whether every thread ended within its limit.
bool stop_program_work(ui_host::WebHost& host, const StopLimits& limits = {});

// Waits for the index databases (finish_process), flushes standard output and error and ends the
// process with `code` at once.
[[noreturn]] void end_process(int code);

}  // namespace kel::shell
