#pragma once
// HTTP/1.1 messages as every server of this program reads and writes them: one request per
// connection, a head of at most 16 KiB, header names compared without regard to case, a body
// framed by exactly one Content-Length or by chunked coding. Standard library only, so the
// browser host and the LAN servers share it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::http {

inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
// JSON and XML bodies are read whole into memory; larger ones get 413.
inline constexpr std::size_t kMaxSmallBody = 1024 * 1024;

enum class BodyFraming { kNone, kLength, kChunked };

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, without the query ("+" stays "+")
  std::string query;   // raw query, without "?"
  int minor_version = 1;  // HTTP/1.x
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;  // with kLength
  bool expect_continue = false;
  std::string body;  // filled by the readers that keep the body in memory

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value of the first `name=` member of the query ("+" is a blank there).
  std::optional<std::string> query_param(std::string_view name) const;
};

// What parsing a head found. `status` 0 means a usable request; otherwise the status to answer
// (400 malformed, 413 too large, 501 an unknown transfer coding).
struct HeadVerdict {
  int status = 0;
  std::string reason;  // for logs: what was wrong
};

// Parses one complete head: the bytes before the blank line that ends it (without that blank
// line). The request line must be `METHOD SP target SP HTTP/1.x`; header lines `name: value`
// with no blank before the colon. Two Content-Length headers, Content-Length with
// Transfer-Encoding, or a coding other than chunked are refused. The path must decode: a
// malformed escape or a NUL is 400.
HeadVerdict parse_request_head(std::string_view head, HttpRequest& out);

enum class ParseStatus { kIncomplete, kComplete, kBad, kTooLarge };

// Parses the head at the start of `data`, so that a request can be checked before its body is
// read. kComplete fills `out` (without body), `head_size` (the head with its blank line) and
// `body_size` (from Content-Length, at most `max_body`). A chunked body gives kBad here: callers
// that take chunked bodies read them with read_request_body.
ParseStatus parse_http_head(std::string_view data, HttpRequest& out, std::size_t& head_size,
                            std::size_t& body_size, std::size_t max_body = 32 * 1024 * 1024);

// Parses a whole request held in memory (head and, for sized or chunked bodies, the body) at the
// start of `data`. kComplete fills `out` and `consumed`. A body over `max_body` is kTooLarge.
ParseStatus parse_http_request(std::string_view data, HttpRequest& out, std::size_t& consumed,
                               std::size_t max_body = 32 * 1024 * 1024);

// The value of one hexadecimal digit; -1 for any other character.
int hex_digit_value(char c);

// Percent-decoding that never fails: "%XX" gives that byte, a "%" without two hex digits after it
// stays as written, and "+" becomes a blank only when `plus_is_space`. Bytes, not checked text.
std::string percent_decode_lenient(std::string_view text, bool plus_is_space);

// Percent-decoding; "+" is a space only when `plus_is_space`. Nothing for malformed escapes or a
// decoded NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The decoded value of one query parameter of `target` (the part after the first "?"): the first
// member whose key is `name`; "" for "name" or "name=". "+" becomes a blank; a malformed escape
// stays as written.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// True when the Host header names this server on the loopback interface ("127.0.0.1:<port>" or
// "localhost:<port>"); any other name is refused so that a rebound DNS name cannot reach it.
bool is_loopback_host(std::string_view host_header, std::uint16_t port);
// True when the Origin header is absent-equivalent for same-origin use: the server's own origin.
bool is_own_origin(std::string_view origin, std::uint16_t port);
// Compares in time independent of where the texts differ; an empty expected token never matches.
bool token_matches(std::string_view given, std::string_view expected);

// The standard reason phrase of a status ("Status" for codes without one).
std::string_view reason_phrase(int status);

// "HTTP/1.1 {status} {reason}\r\n", each header line, and the blank line. An empty `reason`
// takes the standard phrase. Header names and values must not hold CR or LF (they are dropped).
std::string response_head(int status, std::string_view reason,
                          const std::vector<std::pair<std::string, std::string>>& headers);

// The head of a response whose body of `content_length` bytes follows, with "Connection: close"
// and the given extra header lines.
std::string http_response_head(int status, std::string_view content_type,
                               std::size_t content_length,
                               const std::vector<std::string>& extra_headers = {});

// The head of a response whose body follows in chunks (Transfer-Encoding: chunked), sent while
// it is written; otherwise as http_response_head.
std::string http_chunked_response_head(int status, std::string_view content_type,
                                       const std::vector<std::string>& extra_headers = {});

// A complete response with Content-Length, "Connection: close" and the given extra header lines
// (each "Name: value", without line ends).
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});

// Content type of an asset or local file from its extension (".html", ".js", ...).
std::string content_type_for(std::string_view path);

}  // namespace kel::http
