#include "rest_api/transfer_context.h"

#include <nlohmann/json.hpp>

#include "shared/utf8.h"

namespace kel::rest {
namespace {

bool write_json(TransferContext& ctx, int status, std::string_view body) {
  ctx.sent_status = status;
  return http::write_response(ctx.transport, status, "",
                              {{"Content-Type", "application/json"}}, body);
}

}  // namespace

bool write_json_error(TransferContext& ctx, int status, std::string_view message) {
  nlohmann::json body = {{"status", "error"}, {"message", to_valid_utf8(message)}};
  return write_json(ctx, status, body.dump());
}

bool write_json_ok(TransferContext& ctx) { return write_json(ctx, 200, R"({"status":"ok"})"); }

bool write_not_found(TransferContext& ctx) {
  return write_json(ctx, 404, R"({"status":"error","message":"Not found"})");
}

}  // namespace kel::rest
