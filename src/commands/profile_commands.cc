#include "commands/profile_commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "commands/config_arg.h"
#include "platform/file_io.h"
#include "shared/console_log.h"
#include "shared/data_dir.h"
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
  const fs::path path = profile_path();
  // Whatever keeps the file's metadata from us (no file, no folder, no access) means no profile.
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec)
    return std::optional<BackupConfig>{};
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return make_error(bytes.error());
  if (!is_valid_utf8(bytes.value())) return make_error("stream did not contain valid UTF-8");
  auto config = parse_backup_config(bytes.value());
  if (!config.ok()) return make_error(config.error());
  return std::optional<BackupConfig>(std::move(config).value());
}

Result<fs::path> write_profile(const BackupConfig& config) {
  const fs::path path = profile_path();
  const std::string text = write_backup_config_indented(config);
  std::lock_guard lock(write_mutex());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error(ec.message());
  ec = platform::replace_file_contents(path, text);
  if (ec) return make_error(ec.message());
  return path;
}

Result<Json> load_profile_command() {
  auto profile = read_profile();
  if (!profile.ok()) return make_error(profile.error());
  if (!profile.value().has_value()) return Json(nullptr);
  return Json::parse(write_backup_config_compact(*profile.value()));
}

Result<Json> save_profile_command(const BackupConfig& config) { return save(config, true); }

Result<Json> save_profile_quiet_command(const BackupConfig& config) { return save(config, false); }

}  // namespace kel::commands
