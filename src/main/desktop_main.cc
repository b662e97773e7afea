// The desktop program (kelvorant-desktop), started by kelvorant for every start but the headless
// run: the command line chooses one of the two desktop modes. It serves "--auto" as well, for
// whoever starts it directly.

#include <string>
#include <vector>

#include "commands/builtin_files.h"
#include "main/asset_table.h"
#include "main/desktop_start.h"
#include "main/headless_run.h"
#include "main/launch_mode.h"
#include "main/shutdown.h"
#include "widget_mode/app_setup.h"
#include "widget_mode/shell_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kel::commands::set_builtin_file_reader(kel::shell::read_asset);
  using kel::shell::LaunchMode;
  const LaunchMode mode = kel::shell::choose_launch_mode(args);
  if (mode == LaunchMode::kHeadless)
    return kel::shell::finish_process(kel::shell::run_headless(args));

  const bool auto_widget = mode == LaunchMode::kAutoWidget;
  kel::widget_mode::set_auto_widget_launch(auto_widget);
  const int code = kel::shell::run_desktop(
      {.auto_widget = auto_widget, .setup = kel::widget_mode::setup_app, .build_context = {}});
  // run_desktop has stopped and joined what the program started; the desktop libraries' own
  // destructors are never run (see main/shutdown.h).
  kel::shell::end_process(code);
}
