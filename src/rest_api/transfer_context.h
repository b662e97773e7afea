#pragma once
// What a transfer or change route of the REST server is handed by the router, once its gates
// have passed: the request head (the body not yet read), the connection to read the body from
// and write the reply to, the shared folder and the settings of this request. The routes write
// their own reply, so large files and archives go to the socket as they are read or produced.

#include <functional>
#include <string>
#include <string_view>

#include "http/http_connection.h"
#include "platform/confined_root.h"

namespace kel::rest {

struct TransferContext {
  http::Transport& transport;
  http::HeadOutcome& head;  // head.request; head.leftover holds body bytes already read
  const platform::ConfinedRoot& root;
  std::string peer;        // the client's address, for console lines
  bool read_only = false;  // the server's readOnly setting for this request
  bool locked = false;     // the server asks for sign-in: replies are private to the client
  // A console line for the desktop; may be empty.
  std::function<void(const std::string&)> console;
  // The body was read whole into head.request.body before the route ran.
  bool body_read = false;
  // The status of the reply the route wrote; 0 while none was written (or the client left).
  int sent_status = 0;

  const http::HttpRequest& request() const { return head.request; }
  void say(const std::string& line) const {
    if (console) console(line);
  }
};

// {"message": <message>, "status": "error"} with `status`, as application/json.
bool write_json_error(TransferContext& ctx, int status, std::string_view message);
// The fixed body {"status":"ok"} with 200.
bool write_json_ok(TransferContext& ctx);
// 404 with the fixed body {"status":"error","message":"Not found"}.
bool write_not_found(TransferContext& ctx);

// The texts of the two path refusals every change route gives.
inline constexpr std::string_view kSharedRootUnchangeable =
    "The shared folder itself cannot be changed.";
inline constexpr std::string_view kInvalidPath = "Invalid path";

}  // namespace kel::rest
