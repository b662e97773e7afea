#pragma once
// The shell's own short-lived threads (the main-window watcher, the widget's re-sends). They are
// never joined while the application runs, but must be gone before the process tears down the
// globals they use, so the end of the process asks them to stop and waits for them, bounded.

#include <chrono>
#include <functional>

namespace kel::widget_mode {

// Runs `body` on a new thread of its own.
void start_shell_thread(std::function<void()> body);

// Sleeps `duration`; false at once (or as soon as asked) when the shell threads are stopping.
bool sleep_unless_stopping(std::chrono::milliseconds duration);

// Asks every shell thread to stop at its next sleep and waits up to `limit` for all of them to
// end. New threads may start again afterwards.
void stop_shell_threads(std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace kel::widget_mode
