#include "main/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "commands/runtime.h"
#include "index_store/search_structure.h"
#include "main/headless_run.h"
#include "platform/process.h"
#include "server_core/http_listener.h"
#include "shared/central_log.h"
#include "shared/run_state.h"
#include "thumbnail_cache/shell_thumbnail.h"
#include "widget_mode/shell_threads.h"

namespace kel::shell {

bool stop_program_work(ui_host::WebHost& host, const StopLimits& limits) {
  commands::begin_closing();
  // A running search and a background index pass give way once the id they carry is no longer
  // the active one; no page can start another now.
  ACTIVE_SEARCH_ID.fetch_add(1);
  ACTIVE_INDEX_REFRESH_ID.fetch_add(1);
  index_store::stop_search_structure_builds();
  // A thumbnail request waiting for its thumbnailer returns as soon as the group is killed.
  platform::end_isolated_processes();
  widget_mode::stop_shell_threads(limits.shell_threads);
  server::stop_running_servers(limits.servers);

  // The pools are joined beside the main thread, which keeps serving the host meanwhile: a job may
  // be waiting for a window the main thread opens.
  std::atomic<bool> pools_done{false};
  bool pools_ended = false;
  std::thread joiner([&] {
    pools_ended = commands::shut_down_command_pools(limits.pools);
    pools_done.store(true);
  });
  host.serve_main_thread_until([&] { return pools_done.load(); },
                               limits.pools + std::chrono::seconds(1));
  joiner.join();  // bounded by the pools' own limit
  const bool workers_ended = thumbs::wait_for_shell_thumbnail_workers(limits.thumbnail_workers);

  if (!pools_ended) {
    // A copy held at its pause point by quit_app stays there until the process ends.
    append_central_log("Exit: a command was still running after the wait and ends with the process.");
  }
  if (!workers_ended)
    append_central_log("Exit: a thumbnail worker was still running and ends with the process.");
  return pools_ended && workers_ended;
}

void end_process(int code) {
  code = finish_process(code);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace kel::shell
