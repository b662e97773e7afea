#pragma once
// The small routes that describe the server: ping, the device record, the access settings, the
// top-level folders of the share and the instance's status.

#include "rest_api/rest_router.h"

namespace kel::rest {

// {"status":"ok","message":"pong"}
RestReply ping_route(RestRequest& request);
// DeviceInfo, fields in their fixed order.
RestReply device_route(RestRequest& request);
// {"has_password","locked","read_only"} of this request's settings; never the password or hash.
RestReply server_config_route(RestRequest& request);
// The indexed top-level folders of the share: [{"name","path","size"}]; "[]" without an index.
RestReply places_route(RestRequest& request);
// ServerStatus: {"running","healthy","port","server_name"}.
RestReply status_route(RestRequest& request);

}  // namespace kel::rest
