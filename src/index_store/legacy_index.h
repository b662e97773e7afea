#pragma once
// The legacy ".backup_index.json" that an older version left in a backup root. It lies in a
// folder other people write to, so it is read as outside input: bounded in size and nesting, keys
// that climb out of the root ("..", absolute paths, drive designators) or hold NUL are refused, and
// any fault makes the whole file unreadable rather than partly trusted.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "index_store/records.h"
#include "shared/result.h"

namespace kel::index_store {

inline constexpr uint64_t kMaxLegacyIndexBytes = 512ull << 20;
inline constexpr int kMaxLegacyIndexDepth = 64;

// The snapshot exactly as the file holds it (keys as written), or the reason it cannot be used.
Result<BackupIndexDatabase> read_legacy_json_index(const std::filesystem::path& path);
// The same from text already read.
Result<BackupIndexDatabase> parse_legacy_json_index(std::string_view text);

}  // namespace kel::index_store
