#pragma once
// The small piece of HTTP/1.1 that the browser host speaks: one request per connection, bounded
// heads and bodies, and the checks every request passes (loopback Host, launch token, origin).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::platform::gui {

inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
inline constexpr std::size_t kMaxRequestBody = 32 * 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
  // The decoded value of the first `name=` member of the query.
  std::optional<std::string> query_param(std::string_view name) const;
};

enum class ParseStatus { kIncomplete, kComplete, kBad, kTooLarge };

// Parses the head (request line and headers) at the start of `data`, so that a request can be
// checked before its body is read. kComplete fills `out` (without body), `head_size` (the head
// with its blank line) and `body_size` (from Content-Length, at most kMaxRequestBody).
ParseStatus parse_http_head(std::string_view data, HttpRequest& out, std::size_t& head_size,
                            std::size_t& body_size);

// Parses the whole request at the start of `data`. kComplete fills `out` and `consumed`.
ParseStatus parse_http_request(std::string_view data, HttpRequest& out, std::size_t& consumed);

// Percent-decoding; "+" is a space only when `plus_is_space`. Nothing for malformed escapes or a
// decoded NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// True when the Host header names this server on the loopback interface ("127.0.0.1:<port>" or
// "localhost:<port>"); any other name is refused so that a rebound DNS name cannot reach it.
bool is_loopback_host(std::string_view host_header, std::uint16_t port);
// True when the Origin header is absent-equivalent for same-origin use: the server's own origin.
bool is_own_origin(std::string_view origin, std::uint16_t port);
// Compares in time independent of where the texts differ; an empty expected token never matches.
bool token_matches(std::string_view given, std::string_view expected);

// The head of a response whose body of `content_length` bytes follows, with "Connection: close"
// and the given extra header lines.
std::string http_response_head(int status, std::string_view content_type,
                               std::size_t content_length,
                               const std::vector<std::string>& extra_headers = {});

// A complete response with Content-Length, "Connection: close" and the given extra header lines
// (each "Name: value", without line ends).
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});

// Content type of an asset or local file from its extension (".html", ".js", ...).
std::string content_type_for(std::string_view path);

}  // namespace kel::platform::gui
