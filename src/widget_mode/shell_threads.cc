/*
 * Counts detached threads so that they can be waited for without being joined. One mutex guards
 * the count and the stop flag, and one condition variable serves both the sleepers and the
 * stopper.
 */
#include "widget_mode/shell_threads.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kel::widget_mode {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  bool stopping = false;
};

// Never destroyed: a thread that outlives the bounded wait must still find it.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void start_shell_thread(std::function<void()> body) {
  Registry& r = registry();
  {
    // Counted before the thread exists, so a stop that follows at once already waits for it.
    std::lock_guard lock(r.mu);
    ++r.running;
  }
  std::thread([body = std::move(body), &r] {
    // Runs without the lock, because sleep_unless_stopping takes the same mutex. An exception
    // leaving the body would terminate the process.
    body();
    std::lock_guard lock(r.mu);
    --r.running;
    r.changed.notify_all();
  }).detach();
}

bool sleep_unless_stopping(std::chrono::milliseconds duration) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // The predicate keeps a sleeper asleep when the notification only meant that another thread
  // ended.
  return !r.changed.wait_for(lock, duration, [&] { return r.stopping; });
}

void stop_shell_threads(std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.stopping = true;
  r.changed.notify_all();
  r.changed.wait_for(lock, limit, [&] { return r.running == 0; });
  r.stopping = false;
}

}  // namespace kel::widget_mode
