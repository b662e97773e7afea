/*
 * Deletes the index files of every task root that is not blank and returns how many there were.
 * The database goes first, then the two legacy names, all adding to one counter. The first failure
 * ends the run, and what was deleted before it stays deleted.
 */
#include "backup/clear_task_indexes.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "backup/copy_failure.h"
#include "index_store/index_connection.h"
#include "shared/central_log.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Removes the legacy index files of `root`; adds the ones that existed to `count`.
Status remove_legacy_index_files(const std::string& root, std::uint64_t& count) {
  for (const char* name : {".backup_index.json", ".backup_index.json.migrated"}) {
    const fs::path file = fs::path(root) / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link under one of these names is removed and
    // counted even when its target is gone.
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) continue;
    if (!fs::remove(file, ec) || ec) {
      // fs::remove returns false without an error when the file vanished after the check; without
      // a code of its own the text would report success.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return make_error(os_error_text(ec));
    }
    ++count;
  }
  return ok_status();
}

}  // namespace

Result<std::uint64_t> clear_task_indexes(const std::vector<BackupPath>& tasks) {
  std::uint64_t count = 0;
  for (const BackupPath& task : tasks) {
    for (const std::string* root : {&task.source, &task.destination}) {
      if (is_blank(*root)) continue;
      auto existed = index_store::delete_index_database(*root);
      if (!existed.ok()) return make_error(existed.error());
      if (*existed) ++count;
      if (auto legacy = remove_legacy_index_files(*root, count); !legacy.ok()) {
        return make_error(legacy.error());
      }
    }
  }
  append_central_log("CLEAR INDEX: removed " + std::to_string(count) + " index files");
  return count;
}

}  // namespace kel::backup
