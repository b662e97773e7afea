#pragma once
// The LAN servers' settings: one record, stored as "server_config.json" in the data folder. The
// password is only ever held as an Argon2id hash string; neither it nor its hash is logged,
// echoed in a reply or put into an error text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kel::server {

enum class ProtocolPreference { Smb, WebDav, HttpRest, Auto };

struct ServerConfig {
  std::uint16_t port = 6868;
  std::uint16_t webdav_port = 8081;
  std::string server_name = "kelVORANT Server";
  std::filesystem::path working_folder;
  bool auto_start = false;
  std::string language = "en-US";
  ProtocolPreference default_protocol_preference = ProtocolPreference::Auto;
  bool firewall_enabled = true;
  bool discovery_enabled = true;
  bool read_only = true;
  bool locked = false;
  std::optional<std::string> password;  // the hash string; none when no password is set
  std::optional<std::uint64_t> http_shared_task_index;
  std::optional<std::uint64_t> webdav_shared_task_index;
  std::optional<std::uint64_t> photos_shared_task_index;
  bool http_enabled = false;
  bool smb_enabled = false;
  bool webdav_enabled = false;
  bool photos_enabled = false;

  bool operator==(const ServerConfig&) const = default;
};

// The defaults; `workingFolder` is the data folder's "server_data".
ServerConfig default_server_config();

// The data folder's "server_config.json".
std::filesystem::path server_config_path();

// Reads the file's text by the reading rules: exact camelCase keys, unknown keys skipped, missing
// keys defaulted, duplicate keys, wrong types and trailing text refused. The password is taken as
// stored (plain or hash). Fails with "Failed to parse config: " and what was wrong.
Result<ServerConfig> parse_server_config(std::string_view text);
// The file's text: the nineteen keys in their fixed order, two-space indent, no final newline.
// Fails with "Failed to serialize config: " when the working folder is not UTF-8.
Result<std::string> serialize_server_config(const ServerConfig& config);

// The record in the file. No file: the defaults, written (a failed write is ignored). A plain
// password found in the file is replaced by its hash and the file rewritten at once. Repeated
// loads of an unchanged file (same inode, size and nanosecond mtime) cost one stat.
Result<ServerConfig> load_server_config();
// Writes the record (temporary sibling, mode 0600, renamed into place). Never creates the data
// folder. Fails with "Failed to write config: " and the system's text.
Status save_server_config(const ServerConfig& config);

// Argon2id hash string of a non-empty password, with a fresh salt.
std::string hash_server_password(std::string_view password);
// True only when a hash is stored and `candidate` verifies against it.
bool verify_server_password(const ServerConfig& config, std::string_view candidate);
// True when `stored` is a hash string this program wrote (not a plain password).
bool is_password_hash(std::string_view stored);

}  // namespace kel::server
