#pragma once
// Which of the shell's built-in ("plugin:<group>|<name>") commands each window may call. The
// program's own commands are not in the table: every window may call every one of them.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/result.h"

namespace kel::shell {

struct Grant {
  std::vector<std::string> windows;   // exact window labels
  std::vector<std::string> webviews;  // exact web-view labels; empty: the windows decide
  bool local_origin_only = true;      // pages of the app's own assets only
};

class PermissionTable {
 public:
  // Builds the table from the manifest's capability list: each capability names its windows and,
  // per group, the commands it grants. A malformed capability fails.
  static Result<PermissionTable> from_capabilities(const nlohmann::json& capabilities);

  // True when some grant of `key` names the window (or the web view) and the page is the app's own.
  bool allows(std::string_view key, std::string_view window, std::string_view webview,
              bool local_origin) const;

  std::size_t key_count() const { return grants_.size(); }
  std::size_t grant_count(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// "Command <key> not allowed by ACL"
std::string acl_refusal(std::string_view key);

}  // namespace kel::shell
