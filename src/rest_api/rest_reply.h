#pragma once
// What a REST route answers, and the helpers that build the JSON replies every route shares.

#include <string>
#include <string_view>

#include "http/http_connection.h"

namespace kel::rest {

struct RestReply {
  int status = 200;
  http::HeaderList headers;  // written in this order
  std::string body;
  // The route wrote its reply to the connection itself (a streamed file or archive): nothing
  // more is written. `status` then only tells the logs what was sent.
  bool sent = false;
};

// {"message":<message>,"status":"error"}; "Unknown error" when the message is not UTF-8.
std::string json_error_body(std::string_view message);
// `text` as the body, Content-Type "application/json".
RestReply json_text_reply(int status, std::string text);
// json_text_reply of json_error_body(message).
RestReply json_error_reply(int status, std::string_view message);
// 404 with {"status":"error","message":"Not found"}, byte for byte.
RestReply not_found_reply();
// A reply the route has already written itself.
RestReply sent_reply(int status);

inline constexpr std::string_view kNotFoundBody = R"({"status":"error","message":"Not found"})";
inline constexpr std::string_view kOkBody = R"({"status":"ok"})";

}  // namespace kel::rest
