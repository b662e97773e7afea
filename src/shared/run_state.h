#pragma once
// Process-wide run state shared by commands, the backup engine, the widget and the watchers.
// None of it is saved; everything starts at its initial value with the process.
// The flags and ids are plain atomics; the locked records (pause state, capacity decision,
// transfer snapshot, widget caches) are declared below them.

#include <atomic>
#include <cstdint>

namespace kel {

inline std::atomic<bool> BACKUP_RUNNING{false};
inline std::atomic<bool> WIDGET_ACTIVE{false};
inline std::atomic<bool> USER_TOOK_OVER{false};
inline std::atomic<bool> USER_ACTIVE{false};
inline std::atomic<std::uint64_t> ACTIVE_SEARCH_ID{0};
inline std::atomic<std::uint64_t> ACTIVE_INDEX_REFRESH_ID{0};

}  // namespace kel
