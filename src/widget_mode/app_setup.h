#pragma once
// The set-up step of both desktop starts, run once on the main thread after the host has created
// its windows and before its event loop runs.
//
// Normal start: the main window gets its default and minimum size and two watchers that switch
// to the widget when the main window is minimised while a backup runs: the window's event
// handler reacts at once; a thread polling every 700 ms also catches a window that was minimised
// before the backup began. Auto-widget start: the widget opens instead of the main window and the
// unattended run of the saved profile starts on the blocking pool.

#include <chrono>

namespace kel::widget_mode {

inline constexpr std::chrono::milliseconds kMainWindowPoll{700};

void setup_app(bool auto_widget);

// The main window's event handler: enters widget mode when "main" is minimised while
// BACKUP_RUNNING is set.
void on_main_window_event();

// Body of the watcher thread: every `poll`, the same test as on_main_window_event; returns once
// the main window no longer exists or the shell threads are stopping.
void watch_main_window(std::chrono::milliseconds poll = kMainWindowPoll);

}  // namespace kel::widget_mode
