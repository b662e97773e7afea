// The command that opens the failed-files list. Apart from the list itself: it needs the desktop's
// opener, which the headless run, writing the list, must not pull in.

#include <filesystem>
#include <system_error>

#include "backup/failed_files_list.h"
#include "commands/open_with_shell.h"
#include "shared/utf8.h"

namespace kel::backup {

Result<nlohmann::ordered_json> view_failed_backup_file_command() {
  const std::filesystem::path path = failed_files_csv_path();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return make_error("No failed backup file list is available.");
  }
  if (Status opened = commands::open_text_file(path); !opened) return make_error(opened.error());
  return nlohmann::ordered_json(to_valid_utf8(path.string()));
}

}  // namespace kel::backup
