/*
 * Answers five small JSON requests. The ping text and device record are fixed, while the others
 * read the request's settings, the running instance or the index at the time of the call. Keys
 * leave in the order they are assigned, because ordered_json keeps insertion order.
 */
#include "rest_api/info_routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "index_store/folder_listing.h"
#include "rest_api/rest_instance.h"
#include "shared/utf8.h"

namespace kel::rest {
namespace {

// The version the device record reports, the application's own.
constexpr const char* kDeviceVersion = "7.2.59";

}  // namespace

RestReply ping_route(RestRequest&) {
  return json_text_reply(200, R"({"status":"ok","message":"pong"})");
}

RestReply device_route(RestRequest&) {
  nlohmann::ordered_json d;
  d["device_id"] = "server-local";
  d["device_name"] = "kelvorant";
  d["os"] = "linux";
  d["arch"] = "x86_64";
  d["version"] = kDeviceVersion;
  // A braced list of plain strings becomes a JSON array; only a list made of key and value pairs
  // would become an object.
  d["capabilities"] = {"HttpServer",        "Clipboard",  "Notification",   "SmbServer",
                       "WebDavServer",      "TrayIcon",   "BackgroundService", "FirewallConfig"};
  return json_text_reply(200, d.dump());
}

RestReply server_config_route(RestRequest& request) {
  nlohmann::ordered_json c;
  c["has_password"] = request.config.password.has_value();
  c["locked"] = request.config.locked;
  c["read_only"] = request.config.read_only;
  RestReply r = json_text_reply(200, c.dump());
  // The settings can differ at the next request, so no cache may keep this answer.
  r.headers.emplace_back("Cache-Control", "no-store, must-revalidate");
  return r;
}

RestReply places_route(RestRequest& request) {
  const std::filesystem::path& root = request.instance.root_path();
  nlohmann::ordered_json places = nlohmann::ordered_json::array();
  // An index error and an index without an answer both leave the array empty, still with status
  // 200.
  auto listed = index_store::list_indexed_children(root.string(), "");
  if (listed.ok() && listed.value()) {
    for (const auto& row : *listed.value()) {
      if (!row.is_folder) continue;
      nlohmann::ordered_json place;
      // dump() throws on text that is not UTF-8, and file names on Linux may hold any bytes, so
      // both strings are repaired first.
      place["name"] = to_valid_utf8(row.name);
      place["path"] = to_valid_utf8((root / row.rel_path).string());
      // A negative size would turn into a huge unsigned number, so it is raised to 0.
      place["size"] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
      places.push_back(std::move(place));
    }
  }
  return json_text_reply(200, places.dump());
}

RestReply status_route(RestRequest& request) {
  const RestInstance& instance = request.instance;
  nlohmann::ordered_json s;
  s["running"] = instance.running();
  s["healthy"] = instance.healthy();
  s["port"] = instance.port();
  s["server_name"] = to_valid_utf8(instance.config().server_name);
  return json_text_reply(200, s.dump());
}

}  // namespace kel::rest
