// Every REST route in matching order. Within a method the first match wins, so a longer prefix
// stands before a shorter one it begins with ("/api/download-folder" before "/api/download").
// A line "// <METHOD> <match> <target>" holds the place of a route still to come: replace it with
// its entry, keeping the order.

#include "rest_api/info_routes.h"
#include "rest_api/listing_routes.h"
#include "rest_api/rest_router.h"
#include "rest_api/sign_in_routes.h"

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
  // GET ^ "/api/download-folder": folder as ZIP archive (token_in_query)
  // GET ^ "/api/download": file download (token_in_query)
  // GET ^ "/api/thumbnails": thumbnail as data URI (token_in_query)
  t.add({"POST", Match::kExact, "/api/login", login_route, BodyUse::kSmall});
  t.add({"POST", Match::kExact, "/api/logout", logout_route, BodyUse::kSmall});
  t.add({"POST", Match::kExact, "/api/auth/server-password", server_password_route,
         BodyUse::kSmall});
  // POST ^ "/api/folders": create a folder
  // POST ^ "/api/files/delete": delete several items
  // POST ^ "/api/upload": upload a file (BodyUse::kStream, "application/octet-stream")
  // PUT ^ "/api/files/rename": rename or move an item
  // DELETE ^ "/api/files": delete one item
  return t;
}

}  // namespace

const RouteTable& rest_routes() {
  static const RouteTable table = build_routes();
  return table;
}

}  // namespace kel::rest
