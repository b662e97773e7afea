#include "shared/run_state.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shared/event_sink.h"
#include "shared/network_path.h"

namespace kel {
namespace {

// Each record is created with its mutex on first use (function-local statics are initialised
// once, safely against concurrent first accesses) and never destroyed: threads of the pools may
// still touch them while the process ends.
struct PauseRecord {
  std::mutex mu;
  std::condition_variable cv;
  BackupPauseState state;
};

struct DecisionRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> decision;
};

struct TransferRecord {
  std::mutex mu;
  bool begun = false;
  BackupTransferSnapshot snapshot;
};

struct ProgressRecord {
  std::mutex mu;
  std::optional<LastProgress> progress;
};

struct ConsoleLineRecord {
  std::mutex mu;
  std::optional<std::string> line;
};

struct SearchRangeRecord {
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::uint64_t> active;  // range -> its current search id
};

template <class T>
T& process_record() {
  static T* record = new T();  // NOLINT: deliberately outlives static destruction
  return *record;
}

PauseRecord& pause_record() { return process_record<PauseRecord>(); }
DecisionRecord& decision_record() { return process_record<DecisionRecord>(); }
TransferRecord& transfer_record() { return process_record<TransferRecord>(); }
ProgressRecord& progress_record() { return process_record<ProgressRecord>(); }
ConsoleLineRecord& console_line_record() { return process_record<ConsoleLineRecord>(); }
SearchRangeRecord& search_range_record() { return process_record<SearchRangeRecord>(); }

// Pages that went away leave their range behind; past this many the table starts afresh.
constexpr std::size_t kMaxSearchRanges = 4096;

}  // namespace

void request_backup_pause() {
  auto& r = pause_record();
  std::lock_guard lock(r.mu);
  r.state.requested = true;
}

void clear_backup_pause() {
  auto& r = pause_record();
  std::lock_guard lock(r.mu);
  r.state.requested = false;
  r.state.announced = false;
  r.cv.notify_all();
}

BackupPauseState read_backup_pause_state() {
  auto& r = pause_record();
  std::lock_guard lock(r.mu);
  return r.state;
}

void pause_checkpoint(PauseAnnouncer& announcer) {
  auto& r = pause_record();
  std::unique_lock lock(r.mu);
  if (!r.state.requested) return;
  if (!r.state.announced) {
    r.state.announced = true;
    lock.unlock();
    announcer.announce_paused();
    lock.lock();
  }
  r.cv.wait(lock, [&] { return !r.state.requested; });
  r.state.announced = false;
  lock.unlock();
  announcer.announce_resumed();
}

bool wait_for_pause_ack(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    BackupPauseState state = read_backup_pause_state();
    if (state.requested && state.announced) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
}

std::string ask_capacity_decision(const nlohmann::json& warning) {
  auto& r = decision_record();
  std::unique_lock lock(r.mu);
  r.decision.reset();
  // Sent under the lock: an answer can only be stored once this thread waits, so none is lost.
  event_sink().emit("backup_capacity_warning", warning);
  r.cv.wait(lock, [&] { return r.decision.has_value(); });
  std::string taken = std::move(*r.decision);
  r.decision.reset();
  return taken;
}

void store_capacity_decision(std::string decision) {
  auto& r = decision_record();
  std::lock_guard lock(r.mu);
  r.decision = std::move(decision);
  r.cv.notify_all();
}

std::optional<std::string> peek_capacity_decision() {
  auto& r = decision_record();
  std::lock_guard lock(r.mu);
  return r.decision;
}

nlohmann::ordered_json to_json(const BackupTransferSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = snapshot.active;
  out["taskIndex"] = snapshot.task_index;
  out["copiedBytes"] = snapshot.copied_bytes;
  out["sourceNetwork"] = snapshot.source_network;
  out["destinationNetwork"] = snapshot.destination_network;
  return out;
}

void begin_backup_transfer(std::uint64_t task_index, std::string_view source,
                           std::string_view destination) {
  auto& r = transfer_record();
  std::lock_guard lock(r.mu);
  // The network tests list the mounts under the lock, so a reader never sees half a task.
  r.snapshot = BackupTransferSnapshot{true, task_index, 0, is_network_path(source),
                                      is_network_path(destination)};
  r.begun = true;
}

void add_copied_bytes(std::uint64_t bytes) {
  auto& r = transfer_record();
  std::lock_guard lock(r.mu);
  if (!r.begun) return;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  r.snapshot.copied_bytes =
      bytes > kMax - r.snapshot.copied_bytes ? kMax : r.snapshot.copied_bytes + bytes;
}

void end_backup_transfer() {
  auto& r = transfer_record();
  std::lock_guard lock(r.mu);
  if (!r.begun) return;
  r.snapshot.active = false;
}

BackupTransferSnapshot read_backup_transfer_snapshot() {
  auto& r = transfer_record();
  std::lock_guard lock(r.mu);
  return r.snapshot;
}

void cache_last_progress(std::string phase, double percent, std::uint64_t task_index) {
  auto& r = progress_record();
  std::lock_guard lock(r.mu);
  r.progress = LastProgress{std::move(phase), percent, task_index};
}

std::optional<LastProgress> read_last_progress() {
  auto& r = progress_record();
  std::lock_guard lock(r.mu);
  return r.progress;
}

void cache_last_console_line(std::string line) {
  auto& r = console_line_record();
  std::lock_guard lock(r.mu);
  r.line = std::move(line);
}

std::optional<std::string> read_last_console_line() {
  auto& r = console_line_record();
  std::lock_guard lock(r.mu);
  return r.line;
}

void set_active_search(std::uint64_t id) {
  const auto range = static_cast<std::uint32_t>(id >> 32);
  if (range == 0) {
    ACTIVE_SEARCH_ID.exchange(id);
    return;
  }
  auto& r = search_range_record();
  std::lock_guard lock(r.mu);
  if (r.active.size() >= kMaxSearchRanges && !r.active.contains(range)) r.active.clear();
  // A page numbers upwards, but its cancel and the search it sends next travel apart: a cancel
  // that arrives after the newer search has started must not stop that search.
  auto [it, added] = r.active.try_emplace(range, id);
  if (!added && id > it->second) it->second = id;
}

bool is_search_active(std::uint64_t id) {
  if (id == 0) return true;
  const auto range = static_cast<std::uint32_t>(id >> 32);
  if (range == 0) return ACTIVE_SEARCH_ID.load() == id;
  auto& r = search_range_record();
  std::lock_guard lock(r.mu);
  auto it = r.active.find(range);
  return it != r.active.end() && it->second == id;
}

}  // namespace kel
