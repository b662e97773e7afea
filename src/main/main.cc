// The process entry: the command line chooses the headless backup run or one of the two desktop
// modes.

#include <chrono>
#include <string>
#include <vector>

#include "commands/builtin_files.h"
#include "index_store/sqlite_db.h"
#include "shared/central_log.h"

#include "main/asset_table.h"
#include "main/desktop_start.h"
#include "main/headless_run.h"
#include "main/launch_mode.h"
#include "server_core/http_listener.h"
#include "widget_mode/app_setup.h"
#include "widget_mode/shell_commands.h"
#include "widget_mode/shell_threads.h"

namespace {

// An index save that outlasted its task's wait may still be writing. Ending the process under it
// would throw that work away, so give it as long as the task itself waited.
int finish(int code) {
  if (!kel::index_store::wait_for_open_databases(std::chrono::seconds(180)))
    kel::append_central_log("Exit: an index write was still running after 180s and is abandoned.");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kel::commands::set_builtin_file_reader(kel::shell::read_asset);
  using kel::shell::LaunchMode;
  const LaunchMode mode = kel::shell::choose_launch_mode(args);
  if (mode == LaunchMode::kHeadless) return finish(kel::shell::run_headless(args));

  const bool auto_widget = mode == LaunchMode::kAutoWidget;
  kel::widget_mode::set_auto_widget_launch(auto_widget);
  const int code = kel::shell::run_desktop(
      {.auto_widget = auto_widget, .setup = kel::widget_mode::setup_app, .build_context = {}});
  // The watcher and the widget's re-sends use process-wide state that ends with main.
  kel::widget_mode::stop_shell_threads();
  kel::server::stop_running_servers();
  return finish(code);
}
