/*
 * Builds a map from command key to the grants that cover it, then answers permission questions
 * from that map. Loading is all or nothing: the first malformed entry returns an error and the
 * partly filled table is dropped. A key absent from the map is refused.
 */
#include "main/permissions.h"

#include <algorithm>

namespace kel::shell {
namespace {

// Excluding ':' and '|' keeps "plugin:<group>|<name>" keys unambiguous, since neither part can
// contain a separator.
bool valid_name(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Result<PermissionTable> PermissionTable::from_capabilities(const nlohmann::json& capabilities) {
  if (!capabilities.is_array()) return make_error("capabilities: expected a list");
  PermissionTable table;
  for (const auto& cap : capabilities) {
    // contains() must come before operator[], which on a const object requires the key to exist.
    if (!cap.is_object() || !cap.contains("windows") || !cap["windows"].is_array() ||
        !cap.contains("permissions") || !cap["permissions"].is_object()) {
      return make_error("capabilities: each entry needs windows and permissions");
    }
    Grant grant;
    for (const auto& w : cap["windows"]) {
      if (!w.is_string() || !valid_name(w.get<std::string>()))
        return make_error("capabilities: bad window label " + w.dump());
      grant.windows.push_back(w.get<std::string>());
    }
    if (grant.windows.empty()) return make_error("capabilities: a grant names no window");
    for (const auto& [group, commands] : cap["permissions"].items()) {
      if (!valid_name(group) || !commands.is_array())
        return make_error("capabilities: bad group " + group);
      for (const auto& c : commands) {
        if (!c.is_string() || !valid_name(c.get<std::string>()))
          return make_error("capabilities: bad command in group " + group);
        // Windows ["main"] with permissions {"window": ["close"]} store a grant for "main" under
        // "plugin:window|close". A command repeated here or in another capability appends a
        // further grant instead of replacing the first.
        table.grants_["plugin:" + group + "|" + c.get<std::string>()].push_back(grant);
      }
    }
  }
  return table;
}

bool PermissionTable::allows(std::string_view key, std::string_view window,
                             std::string_view webview, bool local_origin) const {
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  for (const auto& g : it->second) {
    // Skips this grant but keeps looking, as a later one may still match.
    if (g.local_origin_only && !local_origin) continue;
    if (contains(g.windows, window) || contains(g.webviews, webview)) return true;
  }
  return false;
}

std::size_t PermissionTable::grant_count(std::string_view key) const {
  auto it = grants_.find(key);
  return it == grants_.end() ? 0 : it->second.size();
}

// Sorted, because the map iterates in key order.
std::vector<std::string> PermissionTable::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : grants_) out.push_back(k);
  return out;
}

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace kel::shell
