#pragma once
// The shared runtime of command tasks: two thread pools, created on first use and kept for the
// life of the process. Command tasks run on the worker pool and never block a worker on I/O; file
// system and other long work goes to the blocking pool, which grows while every thread is busy
// (a paused backup or an unanswered capacity question may hold a thread for a long time).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace kel::commands {

class ThreadPool {
 public:
  // Up to `max_threads` threads, started as jobs arrive. A thread that has waited `idle_keep`
  // without a job leaves, unless it is one of the first `min_threads`.
  ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_keep);
  // Lets running jobs finish; queued jobs are dropped. Never waits for a job.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; it runs on one of the pool's threads. Jobs must not throw. A pool that is
  // shutting down drops the job.
  void post(std::function<void()> job);

  // Refuses further jobs, drops the queued ones and waits up to `limit` for the running ones to
  // end. True when every thread of the pool has left.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  struct State;
  static void run_thread(std::shared_ptr<State> state);
  // Threads hold the state, not the pool, so a pool destroyed while jobs run stays sound.
  std::shared_ptr<State> state_;
};

// The pool command tasks run on: one thread per processor (at least two).
ThreadPool& worker_pool();
// The pool for blocking work: grows up to 512 threads; idle threads leave after 10 seconds.
ThreadPool& blocking_pool();

void spawn_task(std::function<void()> job);
void spawn_blocking(std::function<void()> job);

inline constexpr std::string_view kClosingText = "The application is closing.";

// The end of the process has begun: the dispatcher answers every further command with
// kClosingText. Never undone.
void begin_closing();
bool is_closing();

// The end of the process: both pools refuse new jobs and drop queued ones, then their running jobs
// get until `limit` (shared) to end. True when every pool thread has left. A job that does not end
// (a copy held at a pause point until the process ends) keeps its thread.
bool shut_down_command_pools(std::chrono::milliseconds limit);

}  // namespace kel::commands
