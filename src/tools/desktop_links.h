#pragma once
// Web links opened in the default browser, and the user's standard folders proposed as backup
// sources.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/result.h"

namespace kel::tools {

// Refuses anything that does not begin exactly with "http://" or "https://" ("Only http:// or
// https:// URLs can be opened."); otherwise hands the address to the desktop, no shell.
Result<nlohmann::ordered_json> open_external_url_command(const std::string& url);

// The desktop's name for one standard folder from the text of user-dirs.dirs (`key` such as
// "XDG_DESKTOP_DIR"), with "$HOME" expanded against `home`. None when the file has no usable
// entry; an entry equal to the home itself (the desktop's way to switch a folder off) gives the
// home, which the caller leaves out.
std::optional<std::filesystem::path> user_dir_entry(const std::string& user_dirs_text,
                                                    const std::string& key,
                                                    const std::filesystem::path& home);

// Desktop, Downloads and Documents, as the desktop names them, that exist, in that order. The
// home is USERPROFILE, else HOME ("User home directory was not found."); none found gives
// "No standard user folders were found.".
Result<std::vector<std::string>> standard_user_folders();
Result<nlohmann::ordered_json> auto_config_user_backup_paths_command();

}  // namespace kel::tools
