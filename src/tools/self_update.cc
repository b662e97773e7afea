/*
 * Refuses three commands with fixed error texts and holds the pure helpers of an update: a file
 * name check, progress figures, a check of the downloaded bytes and the text of a Windows batch
 * script. The helpers do no I/O and share no state; each result depends on the arguments alone.
 * The script is returned as a string and is not run or written here.
 */
#include "tools/self_update.h"

#include <algorithm>
#include <cmath>

#include "shared/utf8.h"

namespace kel::tools {

Result<nlohmann::ordered_json> perform_update_command() {
  return make_error(
      "Self-update is not available on Linux. Install the new version from your package source.");
}

Result<nlohmann::ordered_json> auto_config_windows_command() {
  return make_error("Auto Config Windows is not available on Linux.");
}

Result<nlohmann::ordered_json> delete_temp_files_command() {
  return make_error("Delete TEMP File in Windows. is not available on Linux.");
}

// The empty test comes first because front() needs a character and all_of accepts an empty range.
// Explicit ranges keep the answer independent of the locale. "app-1.2.exe" passes; "..", ".exe"
// and "a/b" do not.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// One rounded percentage feeds both fields, each with its own cap: 999 of 1000 bytes rounds to 100
// and gives 99 and 100. More bytes than announced, say 1500 of 1000, gives the same pair.
DownloadProgress download_progress(std::uint64_t received, std::uint64_t length) {
  double p = std::round(static_cast<double>(received) / static_cast<double>(length) * 100.0);
  // Converting a double outside the range of uint32_t is undefined, so the value is clamped before
  // the cast.
  p = std::clamp(p, 0.0, 4294967295.0);
  auto whole = static_cast<std::uint32_t>(p);
  return {std::min<std::uint32_t>(whole, 99), std::min<std::uint32_t>(whole, 100)};
}

// Size is judged first, so a short file is reported as small whatever its first bytes are. 65535
// bytes are refused, 65536 go on to the prefix test.
Status check_downloaded_update(std::uint64_t size, std::string_view first_bytes) {
  if (size < kMinUpdateBytes) {
    return make_error("Downloaded update is unexpectedly small (" + std::to_string(size) +
                      " bytes)");
  }
  if (!first_bytes.starts_with("MZ")) {
    return make_error("Downloaded update is not a valid executable");
  }
  return ok_status();
}

// The script tries the copy up to 30 times with a ping as the pause, then starts itself again with
// the argument "elevated". That argument sends a second failure to :failed instead of asking for
// permission again. After a copy the file sizes must agree. report_previous_update in
// update_check.cc searches a log for "successfully" and "ERROR:", the words written here, so
// change them together.
std::string render_update_script(std::string_view download_path, std::string_view executable_path,
                                 std::string_view log_path) {
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      "set \"SOURCE=" + to_valid_utf8(download_path) + "\"",
      "set \"TARGET=" + to_valid_utf8(executable_path) + "\"",
      "set \"LOG=" + to_valid_utf8(log_path) + "\"",
      "echo [%date% %time%] Waiting for application to exit... > \"%LOG%\"",
      "for /L %%I in (1,1,30) do (",
      "copy /Y \"%SOURCE%\" \"%TARGET%\" >nul 2>&1 && goto installed",
      "ping 127.0.0.1 -n 2 >nul",
      ")",
      "echo [%date% %time%] Normal replacement failed. Requesting administrator permission... >> "
      "\"%LOG%\"",
      "if /I \"%~1\"==\"elevated\" goto failed",
      "powershell.exe -NoProfile -WindowStyle Hidden -Command \"Start-Process cmd.exe -Verb RunAs "
      "-ArgumentList '/c \"\"%~f0\" elevated\"'\"",
      "exit /b",
      ":installed",
      "for %%A in (\"%SOURCE%\") do set \"SOURCE_SIZE=%%~zA\"",
      "for %%A in (\"%TARGET%\") do set \"TARGET_SIZE=%%~zA\"",
      "if not \"%SOURCE_SIZE%\"==\"%TARGET_SIZE%\" goto failed",
      "echo [%date% %time%] Update installed successfully. >> \"%LOG%\"",
      "start \"\" \"%TARGET%\"",
      "exit /b",
      ":failed",
      "echo [%date% %time%] ERROR: Unable to replace application. >> \"%LOG%\"",
      "start \"\" \"%TARGET%\"",
  };
  std::string script;
  for (const auto& line : lines) script += line + "\r\n";
  return script;
}

}  // namespace kel::tools
