#pragma once
// The `config` argument that most commands take: the whole backup profile, read with the
// profile's own reader (camelCase or snake_case keys, positional form, defaults filled in).

#include "commands/args.h"
#include "shared/profile.h"

namespace kel::commands {

Result<BackupConfig> read_config_value(const Json& value);

// args(config_arg(), ...) in a table entry.
inline ArgDecl<BackupConfig> config_arg() {
  return record_arg("config", "BackupConfig", ArgReader<BackupConfig>(read_config_value));
}

}  // namespace kel::commands
