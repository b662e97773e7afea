/*
 * Turns the failed copies of a run into a CSV file and opens that file on request. Writing sorts
 * the items, quotes their text fields and replaces the file in one step; an empty list deletes it,
 * so the file's presence is what tells the view command that there is something to show.
 */
#include "backup/failed_files_list.h"

#include <algorithm>
#include <functional>

#include "commands/open_with_shell.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "shared/utf8.h"

namespace kel::backup {
namespace fs = std::filesystem;

fs::path failed_files_csv_path() { return platform::data_dir() / "kelVORANT_Failed_Files.csv"; }

std::string quote_csv_field(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // A quote gets a second one in front: a"b becomes "a""b". Commas and line breaks need nothing,
    // as the outer quotes hold them.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string failed_files_csv(const std::vector<FailedBackupItem>& items) {
  // Sorting references leaves the caller's list in its order and copies no item; they stay valid
  // because items outlives rows.
  std::vector<std::reference_wrapper<const FailedBackupItem>> rows(items.begin(), items.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const FailedBackupItem& a, const FailedBackupItem& b) {
                     if (a.category != b.category) return a.category < b.category;
                     return a.source < b.source;
                   });
  std::string text =
      "\xEF\xBB\xBF"
      "Category,Task,Source,Destination,Error\r\n";
  for (const FailedBackupItem& item : rows) {
    text += quote_csv_field(item.category);
    text += ',';
    text += std::to_string(item.task_index + 1);
    text += ',';
    text += quote_csv_field(item.source);
    text += ',';
    text += quote_csv_field(item.destination);
    text += ',';
    text += quote_csv_field(item.error);
    text += "\r\n";
  }
  return text;
}

Status write_failed_files_csv(const std::vector<FailedBackupItem>& items) {
  const fs::path path = failed_files_csv_path();
  std::error_code ec;
  if (items.empty()) {
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed without touching a target.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return ok_status();
    // A folder standing at the list's name is not ours to delete.
    if (fs::is_directory(status)) {
      return make_error(os_error_text(std::make_error_code(std::errc::is_a_directory)));
    }
    fs::remove(path, ec);
    if (ec) return make_error(os_error_text(ec));
    return ok_status();
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  if (auto write_ec = platform::replace_file_contents(path, failed_files_csv(items))) {
    return make_error(os_error_text(write_ec));
  }
  return ok_status();
}

Result<nlohmann::ordered_json> view_failed_backup_file_command() {
  const fs::path path = failed_files_csv_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return make_error("No failed backup file list is available.");
  }
  if (Status opened = commands::open_text_file(path); !opened) return make_error(opened.error());
  // A path may hold any bytes, while nlohmann's dump by default throws on invalid UTF-8.
  return nlohmann::ordered_json(to_valid_utf8(path.string()));
}

}  // namespace kel::backup
