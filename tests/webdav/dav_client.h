#pragma once
// A plain socket client for the WebDAV and share server tests: sends the request bytes exactly as
// given and reads the reply until the server closes the connection.

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::testing {

struct DavReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // as sent, chunked coding included
  std::string raw;
};

// With `end_sending`, the client closes its sending side after the request (a client that
// goes away before its announced body is complete).
DavReply send_raw(std::uint16_t port, std::string_view request, bool end_sending = false);

// "METHOD target HTTP/1.1" with a Host header, the extra header lines (each ending in "\r\n"),
// and a Content-Length body when `body` is not empty.
DavReply send_request(std::uint16_t port, std::string_view method, std::string_view target,
                      std::string_view headers = "", std::string_view body = "");

// A chunked body put back together.
std::string unchunk(std::string_view body);

}  // namespace kel::testing
