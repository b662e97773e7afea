#pragma once
// The router's entries for downloads, folder archives, thumbnails and changes: each opens the
// shared folder for its request and hands the connection to the route, which writes its reply.

#include "rest_api/rest_router.h"

namespace kel::rest {

RestReply download_route(RestRequest& request);
RestReply download_folder_route(RestRequest& request);
RestReply thumbnail_route(RestRequest& request);
RestReply create_folder_route(RestRequest& request);
RestReply upload_route(RestRequest& request);
RestReply batch_delete_route(RestRequest& request);
RestReply rename_route(RestRequest& request);
RestReply delete_item_route(RestRequest& request);

}  // namespace kel::rest
