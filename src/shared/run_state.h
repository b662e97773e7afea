#pragma once
// Process-wide run state shared by commands, the backup engine, the widget and the watchers.
// None of it is saved; everything starts at its initial value with the process.
// The flags and ids are plain atomics; the locked records (pause state, capacity decision,
// transfer snapshot, widget caches) sit behind their own mutex each, and no function here holds
// two of those mutexes at once. Every function may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

// BACKUP_RUNNING: admission to a backup session (compare-and-swap false -> true to start).
// WIDGET_ACTIVE: the widget window stands in for the main window.
// USER_TOOK_OVER: the user brought the main window back from the widget; never cleared.
// USER_ACTIVE: the user is working in the window; copying is paced while it is set.
// ACTIVE_SEARCH_ID / ACTIVE_INDEX_REFRESH_ID: the id of the search or background refresh that
// may go on; written by swap, never reset when the work ends.
inline std::atomic<bool> BACKUP_RUNNING{false};
inline std::atomic<bool> WIDGET_ACTIVE{false};
inline std::atomic<bool> USER_TOOK_OVER{false};
inline std::atomic<bool> USER_ACTIVE{false};
inline std::atomic<std::uint64_t> ACTIVE_SEARCH_ID{0};
inline std::atomic<std::uint64_t> ACTIVE_INDEX_REFRESH_ID{0};

// A page numbers its searches within a range of its own (the id's upper 32 bits; range 0, kept in
// ACTIVE_SEARCH_ID, for callers that count from 0), so a search gives way only to a later search
// or cancel of the same range: two tabs search side by side. Within a range the active id only
// grows, so an id that arrives late never revives or stops anything. Id 0 is never superseded.
void set_active_search(std::uint64_t id);
bool is_search_active(std::uint64_t id);

// ---- Pause handshake ---------------------------------------------------------------------------

struct BackupPauseState {
  bool requested = false;  // a pause has been asked for and not yet lifted
  bool announced = false;  // a checkpoint has announced the pause and stands still at it
};

// Sets `requested`. Wakes nobody: a running engine learns of it at its next checkpoint.
void request_backup_pause();
// Clears both flags and wakes every waiting checkpoint.
void clear_backup_pause();
// A consistent copy of both flags.
BackupPauseState read_backup_pause_state();

// What a checkpoint says when it stops and when it goes on. Both are called without the pause
// lock held, so they may write lines, log and emit events.
class PauseAnnouncer {
 public:
  virtual ~PauseAnnouncer() = default;
  virtual void announce_paused() = 0;
  virtual void announce_resumed() = 0;
};

// The engine's safe point. Returns at once (one lock, no allocation) when no pause is requested.
// Otherwise announces the pause once (unless a checkpoint already has), waits without time-out
// until the request is cleared, then announces the resumption.
void pause_checkpoint(PauseAnnouncer& announcer);

// Polls every 120 ms until a requested pause has been announced (true) or `limit` has passed
// (false). Used before ending the process in the middle of a copy.
bool wait_for_pause_ack(std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- Capacity decision -------------------------------------------------------------------------

// The engine's side of the capacity question: empties the slot (a decision nobody took is
// dropped), emits "backup_capacity_warning" with `warning` while still holding the slot's lock
// (the event sink never blocks), waits without time-out for an answer and takes it out.
// Returns the stored text: "continue", "recheck" or "cancel".
std::string ask_capacity_decision(const nlohmann::json& warning);

// The user's side: replaces whatever the slot holds with `decision` and wakes every waiter.
// The caller has already reduced the text to "continue", "recheck" or "cancel".
void store_capacity_decision(std::string decision);

// The slot's content, without taking it.
std::optional<std::string> peek_capacity_decision();

// ---- Transfer snapshot -------------------------------------------------------------------------

// What a running backup task is doing, for the exit path and the system monitor. Before the first
// task every member is zero or false; after a task only `active` changes.
struct BackupTransferSnapshot {
  bool active = false;
  std::uint64_t task_index = 0;
  std::uint64_t copied_bytes = 0;  // saturates at 2^64 - 1
  bool source_network = false;
  bool destination_network = false;

  bool operator==(const BackupTransferSnapshot&) const = default;
};

// {"active", "taskIndex", "copiedBytes", "sourceNetwork", "destinationNetwork"}, in that order.
nlohmann::ordered_json to_json(const BackupTransferSnapshot& snapshot);

// Marks the task active with zero bytes copied; tests both paths with is_network_path.
void begin_backup_transfer(std::uint64_t task_index, std::string_view source,
                           std::string_view destination);
// Adds `bytes`, held at 2^64 - 1. Nothing before the first task has begun.
void add_copied_bytes(std::uint64_t bytes);
// Clears `active`, keeping the other members. Nothing before the first task has begun.
void end_backup_transfer();
BackupTransferSnapshot read_backup_transfer_snapshot();

// ---- Widget caches -----------------------------------------------------------------------------

// The latest progress of a backup run, re-sent to a widget opened later. Never emptied.
struct LastProgress {
  std::string phase;
  double percent = 0;  // already clamped to 0..100 by the writer
  std::uint64_t task_index = 0;
};

void cache_last_progress(std::string phase, double percent, std::uint64_t task_index);
std::optional<LastProgress> read_last_progress();

void cache_last_console_line(std::string line);
std::optional<std::string> read_last_console_line();

}  // namespace kel
