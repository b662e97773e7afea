#pragma once
// The self-update and the two Windows maintenance tools are not available on Linux: the manifest
// names a Windows executable, a packaged install is not ours to replace, and the scripts act
// only on Windows. Their commands refuse before anything is downloaded or written. The checks
// of a downloaded update are kept as plain functions.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kel::tools {

inline constexpr std::uint64_t kMinUpdateBytes = 65536;

Result<nlohmann::ordered_json> perform_update_command();
Result<nlohmann::ordered_json> auto_config_windows_command();
Result<nlohmann::ordered_json> delete_temp_files_command();

// One or more of ASCII letters, digits, ".", "-" and "_", not beginning with ".".
bool is_plain_file_name(std::string_view name);

struct DownloadProgress {
  std::uint32_t percent = 0;  // of the event, at most 99 while receiving
  std::uint32_t shown = 0;    // in "Downloading... {shown}%", at most 100
};
// For `received` of `length` bytes; `length` must not be 0.
DownloadProgress download_progress(std::uint64_t received, std::uint64_t length);

// The size and "MZ" checks of a downloaded Windows executable, with their error texts.
Status check_downloaded_update(std::uint64_t size, std::string_view first_bytes);

// The update script, 24 lines each ended by CR LF.
std::string render_update_script(std::string_view download_path, std::string_view executable_path,
                                 std::string_view log_path);

}  // namespace kel::tools
