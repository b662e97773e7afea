/*
 * Answers the shell's commands from app_shell() and the shared run state. The only state kept here
 * is the launch flag, which is atomic because it is written at the start and read when a command
 * asks. Only the folder dialog can answer with an error.
 */
#include "widget_mode/shell_commands.h"

#include <fmt/format.h>

#include <atomic>

#include "commands/app_shell.h"
#include "shared/central_log.h"
#include "shared/console_log.h"
#include "shared/run_state.h"
#include "shared/utf8.h"

namespace kel::widget_mode {
namespace {

std::atomic<bool> g_auto_widget_launch{false};

// Folds A to Z only, independent of the locale; other bytes must match exactly. The size test
// comes first so that b[i] stays in range.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void set_auto_widget_launch(bool auto_widget) { g_auto_widget_launch.store(auto_widget); }

Result<commands::Json> get_launch_mode_command() {
  return commands::Json(g_auto_widget_launch.load() ? "auto-widget" : "normal");
}

Result<commands::Json> get_platform_command() { return commands::Json("linux"); }

std::string folder_dialog_title(std::string_view field_type) {
  return equals_ascii_nocase(field_type, "source") ? "Select Source Folder"
                                                   : "Select Destination Folder";
}

Result<commands::Json> select_folder_command(const std::string& field_type) {
  auto picked = app_shell().pick_folder(folder_dialog_title(field_type));
  // Three outcomes: a dialog error is refused, a cancelled dialog is a successful null, and a
  // choice is the path made valid UTF-8, as JSON text requires.
  if (!picked.ok()) return make_error(picked.error());
  if (!picked.value()) return commands::Json(nullptr);
  std::string path = to_valid_utf8(*picked.value());
  emit_console_log(fmt::format("Selected {} folder: {}", field_type, path));
  return commands::Json(path);
}

Result<commands::Json> quit_app_command(std::chrono::milliseconds pause_wait) {
  if (read_backup_transfer_snapshot().active) {
    request_backup_pause();
    // The wait is bounded, so a backup that never acknowledges the pause delays the exit but
    // cannot prevent it. With no active transfer both steps are skipped.
    if (!wait_for_pause_ack(pause_wait)) {
      append_central_log(
          "quit_app: gave up waiting for backup pause acknowledgment after 10s, exiting anyway.");
    }
  }
  app_shell().exit(0);
  return commands::Json(nullptr);
}

}  // namespace kel::widget_mode
