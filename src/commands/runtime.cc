#include "commands/runtime.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace kel::commands {

struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable left;  // a thread has left
  std::deque<std::function<void()>> jobs;
  std::size_t min_threads = 0;
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_keep{0};
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_keep)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->min_threads = std::min(min_threads, state_->max_threads);
  state_->idle_keep = idle_keep;
}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->jobs.clear();
  state_->cv.notify_all();
}

void ThreadPool::post(std::function<void()> job) {
  bool start_thread = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;  // the job is destroyed outside the lock
    state_->jobs.push_back(std::move(job));
    // Every queued job beyond the idle threads needs a thread of its own while there is room.
    if (state_->idle < state_->jobs.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      start_thread = true;
    } else {
      state_->cv.notify_one();
    }
  }
  if (start_thread) std::thread(run_thread, state_).detach();
}

bool ThreadPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  dropped.swap(state_->jobs);
  state_->cv.notify_all();
  // Dropped jobs release what they hold (replies, shared state) without the lock.
  lock.unlock();
  dropped.clear();
  lock.lock();
  return state_->left.wait_for(lock, limit, [&] { return state_->threads == 0; });
}

void ThreadPool::run_thread(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->stopping) break;
    if (state->jobs.empty()) {
      ++state->idle;
      bool woke = state->cv.wait_for(lock, state->idle_keep,
                                     [&] { return state->stopping || !state->jobs.empty(); });
      --state->idle;
      if (!woke && state->threads > state->min_threads) break;
      continue;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // captured state is released before the lock is taken again
    lock.lock();
  }
  --state->threads;
  state->left.notify_all();
}

ThreadPool& worker_pool() {
  static ThreadPool pool = [] {
    std::size_t n = std::max(2u, std::thread::hardware_concurrency());
    return ThreadPool(n, n, std::chrono::hours(1));
  }();
  return pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool pool(0, 512, std::chrono::seconds(10));
  return pool;
}

void spawn_task(std::function<void()> job) { worker_pool().post(std::move(job)); }

void spawn_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

namespace {
std::atomic<bool> g_closing{false};
}  // namespace

void begin_closing() { g_closing.store(true); }
bool is_closing() { return g_closing.load(); }

bool shut_down_command_pools(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  // Command tasks hand work to the blocking pool: the workers stop first, so nothing new reaches
  // the blocking pool once it stops.
  bool workers = worker_pool().shutdown(left());
  bool blocking = blocking_pool().shutdown(left());
  return workers && blocking;
}

}  // namespace kel::commands
