// The process entry: the command line chooses the headless backup run or one of the two desktop
// modes.

#include <string>
#include <vector>

#include "main/desktop_start.h"
#include "main/headless_run.h"
#include "main/launch_mode.h"
#include "widget_mode/app_setup.h"
#include "widget_mode/shell_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  using kel::shell::LaunchMode;
  switch (kel::shell::choose_launch_mode(args)) {
    case LaunchMode::kHeadless:
      return kel::shell::run_headless(args);
    case LaunchMode::kAutoWidget:
      kel::widget_mode::set_auto_widget_launch(true);
      return kel::shell::run_desktop({.auto_widget = true, .setup = kel::widget_mode::setup_app, .build_context = {}});
    case LaunchMode::kDesktop:
      break;
  }
  return kel::shell::run_desktop({.auto_widget = false, .setup = kel::widget_mode::setup_app, .build_context = {}});
}
