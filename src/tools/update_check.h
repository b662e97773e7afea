#pragma once
// Whether the update server offers a newer version than the running one, over verified HTTPS
// only, and the one-time report of how the last self-update ended (from its log in the temporary
// folder). The server is the setting "update.host" ("host[:port]") of app-params.json; there is
// no built-in address.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::tools {

inline constexpr std::string_view kRunningVersion = "7.2.59";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

struct UpdateSettings {
  std::string host;     // "host" or "host:port"
  std::string ca_file;  // certificates to trust instead of the system's; empty for the system's
};

// The "update" section of an app-params.json text; none when it names no host.
std::optional<UpdateSettings> parse_update_settings(std::string_view app_params_text);
// The same from app-params.json beside the executable.
std::optional<UpdateSettings> configured_update_settings();

struct UpdateInfo {
  std::string version;
  std::optional<std::string> windows;
  std::optional<std::string> macos;
};

Result<UpdateInfo> parse_update_manifest(std::string_view text);

// GET https://{host}/kelvorant_Update.json: HTTPS only (redirects too), certificates always
// verified, 30 s, at most 64 KiB. A status outside 2xx gives "Update check failed: HTTP {code}
// {reason}".
Result<UpdateInfo> fetch_update_info(const UpdateSettings& settings);

// "404 Not Found"; "<unknown status code>" after the code when it has no standard phrase.
std::string http_status_text(long code);

// The pieces of a version text that read as unsigned 32-bit numbers, in order; others dropped.
std::vector<std::uint32_t> version_numbers(std::string_view version);
// Compared position by position, a missing position counting 0.
bool is_newer_version(std::string_view offered, std::string_view running = kRunningVersion);

// kelvorant-update.log in $TMPDIR, else the system's temporary folder.
std::filesystem::path update_log_path();

// Sends "UPDATE: {line}" for the log's first line holding "successfully" or "ERROR:" and then
// deletes the log; leaves a log without such a line alone. The log is read without following a
// link. Never fails.
void report_previous_update();

// The whole check with the given settings (none: "Update server is not configured."): the
// report, the fetch, and on a newer version the "update_status" event and its payload as the
// reply; JSON null otherwise.
Result<nlohmann::ordered_json> check_for_update_with(const std::optional<UpdateSettings>& settings);
Result<nlohmann::ordered_json> check_for_update_command();

}  // namespace kel::tools
