#include "commands/profile_commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "commands/config_arg.h"
#include "platform/file_copy.h"
#include "platform/file_io.h"
#include "shared/console_log.h"
#include "shared/data_dir.h"
#include "shared/local_time.h"
#include "shared/utf8.h"

namespace kel::commands {
namespace {

namespace fs = std::filesystem;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string system_message(int err) { return std::generic_category().message(err); }

// The whole file as bytes, or the system's message (a folder gives "Is a directory").
Result<std::string> read_whole_file(const fs::path& file) {
  std::unique_ptr<std::FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
  if (!in) return make_error(system_message(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get());
    bytes.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(in.get())) return make_error(system_message(errno));
      break;
    }
  }
  return bytes;
}

std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// What reading the profile file found. `damaged` is set when the bytes were read but are not a
// profile; a file that could not be read at all may be perfectly good.
struct ProfileFile {
  Result<std::optional<BackupConfig>> config = std::optional<BackupConfig>{};
  bool damaged = false;
};

ProfileFile read_profile_file(const fs::path& path) {
  // Whatever keeps the file's metadata from us (no file, no folder, no access) means no profile.
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec) return {};
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return {make_error(bytes.error()), false};
  if (!is_valid_utf8(bytes.value())) return {make_error("stream did not contain valid UTF-8"), true};
  auto config = parse_backup_config(bytes.value());
  if (!config.ok()) return {make_error(config.error()), true};
  return {std::optional<BackupConfig>(std::move(config).value()), false};
}

// Renames a damaged profile to "config.json.damaged-<local time>" (a number added when that name
// is taken), so that no later save replaces the user's only copy. Call with write_mutex held.
Result<fs::path> keep_damaged_profile(const fs::path& path) {
  const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = path;
    aside += ".damaged-" + stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
    std::error_code ec = platform::rename_no_replace(path, aside);
    if (!ec) return aside;
    if (ec != std::errc::file_exists) return make_error(ec.message());
  }
  return make_error("no free name to keep the damaged profile aside");
}

// The reader's error with what became of the damaged file.
std::string damaged_profile_error(const std::string& error, const Result<fs::path>& kept) {
  if (kept.ok()) {
    return fmt::format("{}. The damaged profile was kept aside as {}.", error,
                       to_valid_utf8(kept.value().string()));
  }
  return fmt::format("{}. The damaged profile could not be kept aside: {}.", error, kept.error());
}

Result<Json> save(const BackupConfig& config, bool announce) {
  auto written = write_profile(config);
  if (!written.ok()) return make_error(written.error());
  std::string path_text = to_valid_utf8(written.value().string());
  if (announce) emit_console_log(fmt::format("Profile saved: {}", path_text));
  return Json(std::move(path_text));
}

}  // namespace

Result<BackupConfig> read_config_value(const Json& value) {
  return deserialize_backup_config(nlohmann::json(value));
}

fs::path profile_path() { return app_data_dir() / "config.json"; }

Result<std::optional<BackupConfig>> read_profile() {
  return read_profile_file(profile_path()).config;
}

Result<fs::path> write_profile(const BackupConfig& config) {
  const fs::path path = profile_path();
  const std::string text = write_backup_config_indented(config);
  std::lock_guard lock(write_mutex());
  if (read_profile_file(path).damaged) {
    auto kept = keep_damaged_profile(path);
    if (!kept.ok()) {
      return make_error("The saved profile is damaged and could not be kept aside (" +
                        kept.error() + "); it was not replaced.");
    }
    emit_console_log(fmt::format("The damaged profile was kept aside as {}.",
                                 to_valid_utf8(kept.value().string())));
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error(ec.message());
  ec = platform::replace_file_contents(path, text);
  if (ec) return make_error(ec.message());
  return path;
}

Result<Json> load_profile_command() {
  const fs::path path = profile_path();
  std::unique_lock lock(write_mutex());
  ProfileFile file = read_profile_file(path);
  if (file.damaged) {
    return make_error(damaged_profile_error(file.config.error(), keep_damaged_profile(path)));
  }
  lock.unlock();
  auto& profile = file.config;
  if (!profile.ok()) return make_error(profile.error());
  if (!profile.value().has_value()) return Json(nullptr);
  return Json::parse(write_backup_config_compact(*profile.value()));
}

Result<Json> save_profile_command(const BackupConfig& config) { return save(config, true); }

Result<Json> save_profile_quiet_command(const BackupConfig& config) { return save(config, false); }

}  // namespace kel::commands
