/*
 * Works out where the program keeps its data and where its executable lies. Environment variables
 * come first, then fixed folders under the home directory. Folders are only named here, not
 * created.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kel::platform {
namespace {

constexpr const char* kAppFolder = "kelVORANT";

// Treats a variable that is set but empty like one that is not set, so callers go on to their
// fallback.
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::filesystem::path xdg_dir(const char* xdg_var, const char* home_fallback) {
  // XDG base directories must be absolute; a relative value is ignored, as that convention says.
  if (const char* v = non_empty_env(xdg_var); v != nullptr && v[0] == '/') return v;
  // With XDG_CONFIG_HOME set to "conf" and HOME to "/home/u", the result is "/home/u/.config".
  // Without any home directory the base is "/tmp", so the path stays absolute.
  auto home = home_dir();
  if (home.empty()) home = "/tmp";
  return home / home_fallback;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = non_empty_env("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return {};
}

std::filesystem::path data_dir() {
  // APPDATA wins over the XDG folders and is used as given, even when it is relative.
  if (const char* v = non_empty_env("APPDATA")) return std::filesystem::path(v) / kAppFolder;
  return xdg_dir("XDG_CONFIG_HOME", ".config") / kAppFolder;
}

std::filesystem::path local_data_dir() {
  if (const char* v = non_empty_env("LOCALAPPDATA")) return std::filesystem::path(v) / kAppFolder;
  return xdg_dir("XDG_CACHE_HOME", ".cache") / kAppFolder;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

std::filesystem::path user_program_path() {
  auto exe = executable_path();
  // Prefers the launcher beside the desktop binary, but only if it can be executed; otherwise the
  // running binary's own path is returned.
  if (exe.filename() == "kelvorant-desktop") {
    auto launcher = exe.parent_path() / "kelvorant";
    if (access(launcher.c_str(), X_OK) == 0) return launcher;
  }
  return exe;
}

// Same lookup as the overload without arguments, but it passes on the reason for a failure;
// `error` is left alone on success.
std::filesystem::path executable_path(std::string& error) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = ec.message();
    return {};
  }
  return exe;
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

std::filesystem::path config_home_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path side_files_dir() {
  auto dir = executable_dir();
  // An unknown executable path gives an empty folder here, which also leads to the data folder, as
  // does one this user cannot write to.
  if (!dir.empty() && access(dir.c_str(), W_OK) == 0) return dir;
  return data_dir();
}

}  // namespace kel::platform
