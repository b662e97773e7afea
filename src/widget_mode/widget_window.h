#pragma once
// Widget mode: the small frameless window "widget" stands in for the main window while a backup
// runs. It is built once and afterwards only hidden and shown. A widget opened in the middle of a
// backup would show nothing until the next progress step, so the last progress and console line
// are re-sent to it three times after it opens.
//
// Every function may be called from any thread; window operations go through app_shell(), which
// hands them to the desktop's main loop.

#include <chrono>
#include <optional>
#include <string>

#include "commands/app_shell.h"
#include "commands/reply.h"
#include "shared/app_params.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::widget_mode {

// The theme the widget shows: the profile's, or "dark" without a readable profile.
std::string widget_theme(const Result<std::optional<BackupConfig>>& profile);

// Where the widget goes: `margin` physical pixels in from the right and bottom edges of the work
// area (a negative margin lets it overlap them). 32-bit signed arithmetic, wrapping.
ScreenRect widget_position(const ScreenRect& work_area, std::int32_t width, std::int32_t height,
                           std::int32_t margin);

// Creates the widget window hidden (or reuses it, unmoved), places a new one bottom-right of its
// monitor's work area and sends "widget_theme". False when it cannot be built; that is logged.
bool create_widget_window(const std::string& theme, const WidgetParams& params);

// Switches from the main window to the widget, once: a second caller while WIDGET_ACTIVE is set
// returns at once. Starts the three re-sends of the last progress and console line.
void enter_widget_mode();

// After `delay`, re-sends the cached progress as "backup_progress" and the cached console line as
// "console_log", each only when one exists.
void relay_widget_snapshot(std::chrono::milliseconds delay);

// The re-send delays after the widget opens.
inline constexpr std::chrono::milliseconds kRelayDelays[] = {std::chrono::milliseconds(300),
                                                             std::chrono::milliseconds(900),
                                                             std::chrono::milliseconds(2000)};

// Command "restore_main_window": leaves widget mode (nothing when it is off). Null.
Result<commands::Json> restore_main_window_command();

}  // namespace kel::widget_mode
