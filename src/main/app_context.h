#pragma once
// The application context the desktop shell runs with: the product identity, the windows made
// at start-up ("main", created hidden), the page security policy, the folders thumbnails may come
// from and the per-window permissions of the built-in commands. Built once from the manifest
// compiled into the executable, before any window exists.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/permissions.h"
#include "shared/result.h"
#include "ui_host/web_host.h"

namespace kel::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// "MAJOR.MINOR.PATCH", each a decimal number without sign or leading zero.
Result<SemVer> parse_semver(std::string_view text);

struct AppContext {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::vector<ui_host::WindowSpec> windows;
  std::vector<std::string> asset_scope;  // patterns such as "$LOCALDATA/kelVORANT/**"
  std::string csp;
  std::shared_ptr<const PermissionTable> permissions;
};

// Parses a manifest text. Fails with the reason when a value is missing or malformed.
Result<AppContext> parse_app_manifest(std::string_view json_text);
// The context from the manifest compiled into the executable.
Result<AppContext> build_app_context();

}  // namespace kel::shell
