/*
 * Builds replies as plain values for the router to write; the JSON helpers all end in
 * json_text_reply, which sets the content type.
 */
#include "rest_api/rest_reply.h"

#include <nlohmann/json.hpp>

namespace kel::rest {

std::string json_error_body(std::string_view message) {
  try {
    nlohmann::json body = nlohmann::json::object();
    body["message"] = std::string(message);
    body["status"] = "error";
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    // dump() throws on a string that is not valid UTF-8, so the fallback is a ready-made literal.
    return R"({"status":"error","message":"Unknown error"})";
  }
}

RestReply json_text_reply(int status, std::string text) {
  RestReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(text);
  return r;
}

RestReply json_error_reply(int status, std::string_view message) {
  return json_text_reply(status, json_error_body(message));
}

// Uses the literal because json_error_body would put "message" before "status".
RestReply not_found_reply() { return json_text_reply(404, std::string(kNotFoundBody)); }

RestReply sent_reply(int status) {
  RestReply r;
  r.status = status;
  r.sent = true;
  return r;
}

}  // namespace kel::rest
