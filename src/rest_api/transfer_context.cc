/*
 * Writes the small JSON replies of the transfer routes straight to the connection and leaves their
 * status in the context.
 */
#include "rest_api/transfer_context.h"

#include "rest_api/rest_reply.h"

namespace kel::rest {
namespace {

bool write_json(TransferContext& ctx, int status, std::string_view body) {
  // Recorded before the write, so the status stands even when the write fails.
  ctx.sent_status = status;
  return http::write_response(ctx.transport, status, "",
                              {{"Content-Type", "application/json"}}, body);
}

}  // namespace

bool write_json_error(TransferContext& ctx, int status, std::string_view message) {
  return write_json(ctx, status, json_error_body(message));
}

bool write_json_ok(TransferContext& ctx) { return write_json(ctx, 200, kOkBody); }

bool write_not_found(TransferContext& ctx) {
  return write_json(ctx, 404, kNotFoundBody);
}

}  // namespace kel::rest
