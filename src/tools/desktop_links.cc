/*
 * Hands web links to the desktop and finds the user's standard folders. For the folders, the home
 * and configuration directory come from the environment, user-dirs.dirs is read once, and each key
 * is looked up in that text, with a conventional folder name under the home as the fallback.
 * Folders that do not exist are left out, and an empty list is an error.
 */
#include "tools/desktop_links.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/launcher.h"
#include "shared/utf8.h"

namespace kel::tools {
namespace {

// An empty or non-UTF-8 variable counts as unset, so an empty USERPROFILE still lets HOME be
// tried.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A file that cannot be opened gives an empty text. No key is found in it, so the caller uses the
// fallback names.
std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of a user-dirs.dirs line: a double-quoted text in which "\" escapes the next byte.
std::optional<std::string> quoted_value(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    // An escaped quote is taken as text and does not end the value. A backslash that is the very
    // last byte has nothing to escape and is kept, but the value then lacks its closing quote and
    // is rejected below.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      return out;
    } else {
      out.push_back(s[i]);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::ordered_json> open_external_url_command(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return make_error("Only http:// or https:// URLs can be opened.");
  }
  if (auto error = platform::open_uri_with_default_app(url)) return make_error(*error);
  return nlohmann::ordered_json(nullptr);
}

std::optional<std::filesystem::path> user_dir_entry(const std::string& text, const std::string& key,
                                                    const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest = std::string_view(line).substr(start);
    // The "=" must follow the key directly; otherwise a longer name that starts with the key, such
    // as "XDG_DESKTOP_DIR_OLD", would match too.
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
    auto value = quoted_value(rest.substr(key.size() + 1));
    if (!value) continue;
    // Only "$HOME/..." and absolute paths are valid entries.
    if (value->starts_with("$HOME")) {
      std::string_view tail = std::string_view(*value).substr(5);
      // Rejects names that merely begin with "$HOME", such as "$HOMEWORK/x".
      if (!tail.empty() && tail.front() != '/') continue;
      while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
      // The leading slashes had to go first, since joining an absolute path would replace the
      // home. With home "/home/u", "$HOME/Desktop" leaves "Desktop" and gives "/home/u/Desktop".
      found = tail.empty() ? home : home / std::string(tail);
    } else if (value->starts_with("/")) {
      found = std::filesystem::path(*value);
    }
  }
  // A later usable entry for the same key overrides an earlier one, while an unusable later line
  // leaves the earlier result in place.
  return found;
}

Result<std::vector<std::string>> standard_user_folders() {
  auto home_text = env_text("USERPROFILE");
  if (!home_text) home_text = env_text("HOME");
  if (!home_text) return make_error("User home directory was not found.");
  const std::filesystem::path home(*home_text);
  auto config = env_text("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of ".config" under the home.
  std::filesystem::path config_dir =
      config && config->starts_with("/") ? std::filesystem::path(*config) : home / ".config";
  const std::string user_dirs = read_text_file(config_dir / "user-dirs.dirs");

  struct Candidate {
    const char* key;
    const char* fallback;
  };
  static constexpr Candidate kCandidates[] = {{"XDG_DESKTOP_DIR", "Desktop"},
                                              {"XDG_DOWNLOAD_DIR", "Downloads"},
                                              {"XDG_DOCUMENTS_DIR", "Documents"}};
  std::vector<std::string> folders;
  for (const auto& candidate : kCandidates) {
    auto path = user_dir_entry(user_dirs, candidate.key, home);
    if (!path) path = home / candidate.fallback;
    // The desktop switches a folder off by pointing it at the home itself.
    if (path->lexically_normal() == home.lexically_normal()) continue;
    std::error_code ec;
    // The error-code form does not throw; a folder whose state cannot be determined is treated as
    // missing.
    if (!std::filesystem::exists(*path, ec) || ec) continue;
    folders.push_back(to_valid_utf8(path->string()));
  }
  if (folders.empty()) return make_error("No standard user folders were found.");
  return folders;
}

Result<nlohmann::ordered_json> auto_config_user_backup_paths_command() {
  auto folders = standard_user_folders();
  if (!folders.ok()) return make_error(folders.error());
  return nlohmann::ordered_json(folders.value());
}

}  // namespace kel::tools
