#pragma once
// The shell's own commands: how the process was started, the platform, the folder dialog and the
// orderly exit.

#include <chrono>
#include <string>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::widget_mode {

// Remembers the start the process chose, for get_launch_mode. Set once by main before the
// desktop starts; "normal" until then.
void set_auto_widget_launch(bool auto_widget);

// Command "get_launch_mode": "auto-widget" or "normal".
Result<commands::Json> get_launch_mode_command();

// Command "get_platform": "linux".
Result<commands::Json> get_platform_command();

// "Select Source Folder" for "source" in any ASCII case, else "Select Destination Folder".
std::string folder_dialog_title(std::string_view field_type);

// Command "select_folder": shows the folder dialog (blocking; run it on the blocking pool) and
// answers the chosen path, or null when cancelled. Refused with the dialog's error text.
Result<commands::Json> select_folder_command(const std::string& field_type);

inline constexpr std::chrono::seconds kQuitPauseWait{10};

// Command "quit_app": when a backup task is copying, asks it to pause and waits up to
// `pause_wait` for it to stand still at a safe point, so no file is left half written; then asks
// the shell to end the application with code 0. Null.
Result<commands::Json> quit_app_command(std::chrono::milliseconds pause_wait = kQuitPauseWait);

}  // namespace kel::widget_mode
