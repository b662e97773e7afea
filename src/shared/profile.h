#pragma once
// The backup profile: the ordered backup tasks and the settings that apply to all of them. It
// travels by value as the `config` argument of most commands and is stored as config.json.
//
// Reading (shared/record_reader.h rules): each record from an object or a positional array;
// multi-word keys in snake_case or camelCase, except DestinationIdentity, whose keys are camelCase
// only; unknown keys ignored; a member given twice refused; absent members take their defaults,
// except a task's `source` and `destination`. Every failure refuses the whole profile.
// Writing: every member, always, in declaration order; snake_case keys (camelCase inside
// `destination_identity`). Writing never fails.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json_writer.h"
#include "shared/record_reader.h"
#include "shared/result.h"
#include "shared/ui_state.h"

namespace kel {

// What identifies a destination's drive or share, as last confirmed by the user after a
// preflight. Filled and compared by the backup engine; carried here as given.
struct DestinationIdentity {
  std::string root;           // key "root"
  std::string volume_id;      // key "volumeId"
  std::string volume_label;   // key "volumeLabel"
  std::string network_share;  // key "networkShare"
  bool operator==(const DestinationIdentity&) const = default;
};

// One backup task, addressed by its 0-based position in BackupConfig::backup_paths.
struct BackupPath {
  std::string source;
  std::string destination;
  bool enabled = true;
  std::optional<DestinationIdentity> destination_identity;
  bool operator==(const BackupPath&) const = default;
};

// Texts are kept exactly as received: nothing is trimmed or normalised here.
struct BackupConfig {
  std::vector<BackupPath> backup_paths;
  std::uint32_t max_ver = 3;
  std::vector<std::string> exclude_patterns;
  bool exclude_default_cleared = false;
  std::string scheduler;  // "Not Set", "Daily", "Monday".."Sunday", "Monthly:<day>" or empty
  std::string time;       // "HH:MM" or empty
  std::string theme = "dark";
  std::string language = "en";
  UiState ui_state;  // the empty UiState (font scale 0) when the profile has none
  bool operator==(const BackupConfig&) const = default;
};

// Readers over either input kind, for records that carry a profile inside them (a request's
// `config` member, or an element of a positional request). `out` is replaced as a whole.
Status read_backup_config(record::Input& in, BackupConfig& out);
// The task list of `backup_paths`: an array whose elements read as BackupPath.
Status deserialize_backup_path(record::Input& in, std::vector<BackupPath>& out);
// One task's identity: null gives none.
Status deserialize_destination_identity(record::Input& in, std::optional<DestinationIdentity>& out);

// From a parsed value (the `config` argument of a command). Messages carry no position.
Result<BackupConfig> deserialize_backup_config(const nlohmann::json& value);
// From the whole text of a profile document (config.json). Messages end with
// " at line {} column {}"; only white space may follow the profile.
Result<BackupConfig> parse_backup_config(std::string_view text);

// The file layout: two blanks of indentation, one member per line, "[]" for an empty list, no
// line break after the closing brace.
std::string write_backup_config_indented(const BackupConfig& config);
// The same keys and order with no white space (the reply of load_profile).
std::string write_backup_config_compact(const BackupConfig& config);
void write_backup_config(JsonWriter& out, const BackupConfig& config);

// {"root":..,"volumeId":..,"volumeLabel":..,"networkShare":..} with no white space.
std::string serialize_destination_identity(const DestinationIdentity& identity);
void write_destination_identity(JsonWriter& out, const DestinationIdentity& identity);

}  // namespace kel
