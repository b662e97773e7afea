/*
 * Maps the backup profile to and from JSON. Reading is driven by tables: read_record matches a
 * member against a shape and calls back with its field number, and the switch there reads the
 * value into the matching member, going down from the profile to its tasks and their identities.
 * The same readers serve parsed values and text, so both follow the same rules. Writing does not
 * use the tables; it spells the keys out again, so a new member has to be added to the struct, the
 * table, the switch and the writer.
 */
#include "shared/profile.h"

namespace kel {
namespace {

// A row's position is the field number that the switch in read_backup_config receives, so rows and
// cases must stay in the same order. The second text is another accepted spelling of the key; {}
// means there is none.
constexpr record::Field kConfigFields[] = {
    {"backup_paths", "backupPaths"},
    {"max_ver", "maxVer"},
    {"exclude_patterns", "excludePatterns"},
    {"exclude_default_cleared", "excludeDefaultCleared"},
    {"scheduler", {}},
    {"time", {}},
    {"theme", {}},
    {"language", {}},
    {"ui_state", "uiState"},
};
// The third value marks a field as required: a task without `source` or `destination` is refused,
// while one without `enabled` is read.
constexpr record::Field kPathFields[] = {
    {"source", {}, true},
    {"destination", {}, true},
    {"enabled", {}},
    {"destination_identity", "destinationIdentity"},
};
constexpr record::Field kIdentityFields[] = {
    {"root", {}},
    {"volumeId", {}},
    {"volumeLabel", {}},
    {"networkShare", {}},
};

// The name is shown in error texts; with the nine rows above, element_count_text gives "struct
// BackupConfig with 9 elements".
constexpr record::Shape kConfigShape{"struct BackupConfig", kConfigFields};
constexpr record::Shape kPathShape{"struct BackupPath", kPathFields};
constexpr record::Shape kIdentityShape{"struct DestinationIdentity", kIdentityFields};

Status read_identity(record::Input& in, DestinationIdentity& out) {
  // Members absent from the input are not touched by the callback, so they keep the values set
  // here and nothing is left over from earlier use of `out`.
  out = DestinationIdentity{};
  return in.read_record(kIdentityShape, [&out](record::Input& v, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return record::read(v, out.root);
      case 1:
        return record::read(v, out.volume_id);
      case 2:
        return record::read(v, out.volume_label);
      // Stands for the last row, field 3. A row added to the table needs a case of its own, or its
      // value would be read into this member.
      default:
        return record::read(v, out.network_share);
    }
  });
}

Status read_backup_path(record::Input& in, BackupPath& out) {
  out = BackupPath{};
  return in.read_record(kPathShape, [&out](record::Input& v, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return record::read(v, out.source);
      case 1:
        return record::read(v, out.destination);
      case 2:
        return record::read(v, out.enabled);
      default:
        return deserialize_destination_identity(v, out.destination_identity);
    }
  });
}

void write_backup_path(JsonWriter& out, const BackupPath& path) {
  out.begin_object();
  out.key("source");
  out.string(path.source);
  out.key("destination");
  out.string(path.destination);
  out.key("enabled");
  out.boolean(path.enabled);
  out.key("destination_identity");
  if (path.destination_identity) {
    write_destination_identity(out, *path.destination_identity);
  } else {
    // Null reads back as no identity through deserialize_destination_identity.
    out.null();
  }
  out.end_object();
}

}  // namespace

Status deserialize_destination_identity(record::Input& in,
                                        std::optional<DestinationIdentity>& out) {
  out.reset();
  bool was_null = false;
  // A null ends the reading with success and leaves `out` empty. Otherwise the value is still
  // there to be read as a record.
  if (Status s = in.take_null(was_null); !s.ok() || was_null) return s;
  DestinationIdentity identity;
  Status s = read_identity(in, identity);
  // Filled only after a complete read, so a failure leaves `out` empty and not half set.
  if (s.ok()) out = std::move(identity);
  return s;
}

Status deserialize_backup_path(record::Input& in, std::vector<BackupPath>& out) {
  return record::read_list_of(in, out, read_backup_path);
}

Status read_backup_config(record::Input& in, BackupConfig& out) {
  out = BackupConfig{};
  return in.read_record(kConfigShape, [&out](record::Input& v, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return deserialize_backup_path(v, out.backup_paths);
      case 1:
        return record::read(v, out.max_ver);
      case 2:
        return record::read(v, out.exclude_patterns);
      case 3:
        return record::read(v, out.exclude_default_cleared);
      case 4:
        return record::read(v, out.scheduler);
      case 5:
        return record::read(v, out.time);
      case 6:
        return record::read(v, out.theme);
      case 7:
        return record::read(v, out.language);
      default:
        return read_ui_state(v, out.ui_state);
    }
  });
}

Result<BackupConfig> deserialize_backup_config(const nlohmann::json& value) {
  return record::from_value<BackupConfig>(value, read_backup_config);
}

Result<BackupConfig> parse_backup_config(std::string_view text) {
  return record::from_text<BackupConfig>(text, read_backup_config);
}

// These spellings must match kIdentityFields, which has no aliases: a key written differently
// would be ignored as unknown on reading, and its text lost.
void write_destination_identity(JsonWriter& out, const DestinationIdentity& identity) {
  out.begin_object();
  out.key("root");
  out.string(identity.root);
  out.key("volumeId");
  out.string(identity.volume_id);
  out.key("volumeLabel");
  out.string(identity.volume_label);
  out.key("networkShare");
  out.string(identity.network_share);
  out.end_object();
}

std::string serialize_destination_identity(const DestinationIdentity& identity) {
  JsonWriter out(false);
  write_destination_identity(out, identity);
  return out.take();
}

void write_backup_config(JsonWriter& out, const BackupConfig& config) {
  out.begin_object();
  out.key("backup_paths");
  out.begin_array();
  for (const auto& path : config.backup_paths) write_backup_path(out, path);
  out.end_array();
  out.key("max_ver");
  // Widened explicitly because a 32-bit value converts equally well to both overloads of number(),
  // which makes the call ambiguous.
  out.number(std::uint64_t{config.max_ver});
  out.key("exclude_patterns");
  out.begin_array();
  for (const auto& pattern : config.exclude_patterns) out.string(pattern);
  out.end_array();
  out.key("exclude_default_cleared");
  out.boolean(config.exclude_default_cleared);
  out.key("scheduler");
  out.string(config.scheduler);
  out.key("time");
  out.string(config.time);
  out.key("theme");
  out.string(config.theme);
  out.key("language");
  out.string(config.language);
  out.key("ui_state");
  write_ui_state(out, config.ui_state);
  out.end_object();
}

std::string write_backup_config_indented(const BackupConfig& config) {
  JsonWriter out(true);
  write_backup_config(out, config);
  return out.take();
}

std::string write_backup_config_compact(const BackupConfig& config) {
  JsonWriter out(false);
  write_backup_config(out, config);
  return out.take();
}

}  // namespace kel
