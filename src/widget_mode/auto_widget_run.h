#pragma once
// The unattended run of an auto-widget start (the scheduled start): every task of the saved
// profile once, with the widget showing its progress, then the end of the process with code 0,
// unless the user has brought the main window back meanwhile; then the application stays open.

#include <chrono>
#include <optional>
#include <string>

#include "shared/profile.h"
#include "shared/result.h"

namespace kel::widget_mode {

struct AutoWidgetRun {
  bool has_widget_window = false;
  std::string theme = "dark";
  Result<std::optional<BackupConfig>> profile{std::optional<BackupConfig>{}};
  // The pause before the run (the pages load meanwhile) and before the exit decision.
  std::chrono::milliseconds start_delay{900};
  std::chrono::milliseconds end_delay{3000};
};

// Runs on a blocking-pool thread. Ends the application through app_shell().exit(0) unless
// USER_TOOK_OVER is set at the end; returns in both cases.
void run_auto_widget(AutoWidgetRun run);

}  // namespace kel::widget_mode
