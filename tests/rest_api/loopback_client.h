#pragma once
// A raw HTTP/1.1 client for the server tests: one request on a fresh loopback connection, the
// whole reply read until the server closes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::testing {

struct RawReply {
  int status = 0;  // 0 when nothing came back
  std::string head;
  std::string body;

  // The value of the first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` bytes as they are and reads the reply; from `source` (a loopback address)
// when given.
RawReply send_raw(std::uint16_t port, std::string_view request, const char* source = nullptr);

// A request with Host "127.0.0.1:<port>", the given extra header lines ("Name: value") and
// body (with its Content-Length when not empty).
RawReply http(std::uint16_t port, std::string_view method, std::string_view target,
              const std::vector<std::string>& headers = {}, std::string_view body = {},
              const char* source = nullptr);

// True when a connection to the port is refused.
bool connection_refused(std::uint16_t port);

}  // namespace kel::testing
