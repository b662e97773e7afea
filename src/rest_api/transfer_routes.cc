/*
 * Adapts routes that write their own replies to the router's calling convention. Each entry passes
 * its route function to one helper, which opens the shared folder, builds the context, runs the
 * route and reports back the status the route left there.
 */
#include "rest_api/transfer_routes.h"

#include "rest_api/change_routes.h"
#include "rest_api/download_route.h"
#include "rest_api/folder_archive.h"
#include "rest_api/rest_instance.h"

namespace kel::rest {
namespace {

RestReply run_transfer(RestRequest& request, void (*route)(TransferContext&)) {
  // The context keeps only a reference to this folder, so it has to stay alive in this scope until
  // the route returns.
  auto root = request.instance.open_root();
  if (!root) return not_found_reply();
  TransferContext ctx{request.transport, request.head, *root, request.client,
                      request.config.read_only, request.config.locked, {}};
  // Captures the request by reference, so the callback must not outlive this call.
  ctx.console = [&request](const std::string& line) { request.console(line); };
  // Every route but the upload has its body read by the router before it runs.
  ctx.body_read = route != serve_upload;
  route(ctx);
  return sent_reply(ctx.sent_status);
}

}  // namespace

RestReply download_route(RestRequest& request) { return run_transfer(request, serve_download); }
RestReply download_folder_route(RestRequest& request) {
  return run_transfer(request, serve_download_folder);
}
RestReply thumbnail_route(RestRequest& request) { return run_transfer(request, serve_thumbnail); }
RestReply create_folder_route(RestRequest& request) {
  return run_transfer(request, serve_create_folder);
}
RestReply upload_route(RestRequest& request) { return run_transfer(request, serve_upload); }
RestReply batch_delete_route(RestRequest& request) {
  return run_transfer(request, serve_batch_delete);
}
RestReply rename_route(RestRequest& request) { return run_transfer(request, serve_rename); }
RestReply delete_item_route(RestRequest& request) {
  return run_transfer(request, serve_delete_item);
}

}  // namespace kel::rest
