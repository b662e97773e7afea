// Every REST route in matching order. Within a method the first match wins, so a longer prefix
// stands before a shorter one it begins with ("/api/download-folder" before "/api/download").
// A line "// <METHOD> <match> <target>" holds the place of a route still to come: replace it with
// its entry, keeping the order.

#include "rest_api/info_routes.h"
#include "rest_api/listing_routes.h"
#include "rest_api/rest_router.h"
#include "rest_api/sign_in_routes.h"
#include "rest_api/transfer_routes.h"

namespace kel::rest {
namespace {

RouteTable build_routes() {
  RouteTable t;
  t.add({"GET", Match::kExact, "/api/ping", ping_route});
  t.add({"GET", Match::kExact, "/api/device", device_route});
  t.add({"GET", Match::kExact, "/api/server-config", server_config_route});
  t.add({"GET", Match::kExact, "/api/places", places_route});
  t.add({"GET", Match::kExact, "/api/status", status_route});
  t.add({"GET", Match::kPrefix, "/api/files", listing_route});
  t.add({"GET", Match::kPrefix, "/api/search", search_route});
  t.add({"GET", Match::kPrefix, "/api/download-folder", download_folder_route, BodyUse::kNone,
         "application/json", true});
  t.add({"GET", Match::kPrefix, "/api/download", download_route, BodyUse::kNone,
         "application/json", true});
  t.add({"GET", Match::kPrefix, "/api/thumbnails", thumbnail_route, BodyUse::kNone,
         "application/json", true});
  t.add({"POST", Match::kExact, "/api/login", login_route, BodyUse::kSmall});
  t.add({"POST", Match::kExact, "/api/logout", logout_route, BodyUse::kSmall});
  t.add({"POST", Match::kExact, "/api/auth/server-password", server_password_route,
         BodyUse::kSmall});
  t.add({"POST", Match::kPrefix, "/api/folders", create_folder_route, BodyUse::kSmall});
  t.add({"POST", Match::kPrefix, "/api/files/delete", batch_delete_route, BodyUse::kSmall});
  t.add({"POST", Match::kPrefix, "/api/upload", upload_route, BodyUse::kStream,
         "application/octet-stream"});
  t.add({"PUT", Match::kPrefix, "/api/files/rename", rename_route, BodyUse::kSmall});
  t.add({"DELETE", Match::kPrefix, "/api/files", delete_item_route, BodyUse::kSmall});
  return t;
}

}  // namespace

const RouteTable& rest_routes() {
  static const RouteTable table = build_routes();
  return table;
}

}  // namespace kel::rest
