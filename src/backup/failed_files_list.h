#pragma once
// The failed copies of the last session or retry, as kelVORANT_Failed_Files.csv in the data
// folder, for the user to open in a spreadsheet. Every write replaces the whole file; an empty
// list removes it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/copy_failure.h"
#include "shared/result.h"

namespace kel::backup {

// The data folder joined with "kelVORANT_Failed_Files.csv". Creates nothing.
std::filesystem::path failed_files_csv_path();

// The text in double quotes, every double quote inside doubled. Nothing else is escaped.
std::string quote_csv_field(std::string_view text);

// The file's bytes: UTF-8 byte-order mark, the header "Category,Task,Source,Destination,Error"
// and one row per item (task number = task_index + 1), every line ending in CR LF. Rows are
// ordered by category, then source, as byte strings; ties keep the given order.
std::string failed_files_csv(const std::vector<FailedBackupItem>& items);

// With items: writes the file through a temporary sibling and a rename, creating the data folder
// when missing, so a failed write leaves the previous list whole. Without items: removes the
// file (a missing file is fine). Errors are the system's text ("message (os error N)").
Status write_failed_files_csv(const std::vector<FailedBackupItem>& items);

// Command "view_failed_backup_file": opens the list in the user's default program (else the text
// editor, else shows it in the file manager) and answers its path; "No failed backup file list is
// available." when there is none, else the openers' errors.
Result<nlohmann::ordered_json> view_failed_backup_file_command();

}  // namespace kel::backup
