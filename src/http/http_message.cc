/*
 * Parses HTTP/1.x requests out of a byte buffer and builds the text of responses. Both buffer
 * parsers go through find_and_parse_head, which cuts the head at its blank line and hands it to
 * parse_request_head; that function checks the request line and headers and settles how the body
 * is framed. parse_http_head then stops at the sizes, while parse_http_request also takes the body
 * out of the buffer. Each parser fills a local request and moves it to the caller's object only on
 * success. Nothing is remembered between calls, so after kIncomplete the caller passes the whole
 * buffer again with more bytes in it.
 */
#include "http/http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "http/chunked_decoder.h"

namespace kel::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so a char above 0x7f has to go through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips blanks and tabs only, so a CR or LF at either end stays visible to the checks of the
// caller.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view s) {
  // An empty name would pass the loop untested, so ": value" has to be refused here.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

HeadVerdict bad(std::string reason) { return {400, std::move(reason)}; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first match in the order the headers arrived; later headers of the same name are
// reachable only through `headers`.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, value] : headers)
    if (equals_ignore_case(n, name)) return value;
  return std::nullopt;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  // The "?" is put back because the free function looks for one and reads what follows. The http::
  // prefix is needed since this member hides the free function's name.
  return http::query_param("?" + query, name);
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  // For "a=1&b=2" and the name "b", the first round drops "a=1" and leaves "b=2", the second
  // returns "2".
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // The npos test matters: npos + 1 wraps to 0, so the last member would be read again forever.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = part.find('=');
    // Without "=", substr(0, npos) is the whole member, so a bare "flag" can match. The key is
    // compared as sent, before any decoding: "%61=1" does not match "a".
    if (part.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode_lenient(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_lenient(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands. The size
    // test comes first because it guards the two reads after it.
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Together with the loop's own step this passes all three characters. Decoded bytes are not
      // looked at again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Checks every escape first and only then decodes, so the lenient decoder never meets a malformed
// one here. Raw NUL bytes are not looked for, only the escape "%00".
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 ||
        hex_digit_value(text[i + 2]) < 0 || (text[i + 1] == '0' && text[i + 2] == '0'))
      return std::nullopt;
  }
  return percent_decode_lenient(text, plus_is_space);
}

HeadVerdict parse_request_head(std::string_view head, HttpRequest& out) {
  // The limit counts the head without its closing blank line; exactly 16384 bytes still pass.
  if (head.size() > kMaxRequestHead) return {413, "request head too large"};
  HttpRequest req;
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos) return bad("request line without target");
  // The version is everything after the second blank, so "GET /a b HTTP/1.1" yields the version "b
  // HTTP/1.1" and fails the length test below.
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad("request line without version");
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method)) return bad("malformed method");
  if (target.empty() || (target[0] != '/' && target != "*")) return bad("malformed target");
  // Control bytes and DEL are refused, while bytes from 0x80 up pass through unchanged.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return bad("malformed target");
  // The length test makes version[7] valid to read and refuses "HTTP/1.10". Any single minor digit
  // from 0 to 9 is accepted.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(version[7])))
    return bad("unsupported protocol version");
  req.method = std::string(method);
  req.target = std::string(target);
  req.minor_version = version[7] - '0';

  auto q = target.find('?');
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  // The query is split off before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives
  // the path "/a?b" and the query "c".
  auto path = percent_decode(target.substr(0, q), false);
  if (!path) return bad("malformed path escape");
  req.path = std::move(*path);

  // A head without any CRLF is a request line alone and has no headers.
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  int lengths = 0;
  int codings = 0;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    // Lines were split at CRLF, so a CR or LF found here stands alone. Another reader might end
    // the line at it and see a different header. The explicit length 3 keeps the NUL in the search
    // set.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return bad("stray line break in header");
    // Only the first colon separates, so "Host: localhost:8080" keeps its port in the value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad("header line without colon");
    std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Host : x" fails on its blank, as does a continuation line that
    // starts with one.
    if (!is_token(name)) return bad("malformed header name");
    std::string_view value = trim(line.substr(colon + 1));
    std::string lname = lower(name);
    if (lname == "content-length") {
      ++lengths;
      std::uint64_t n = 0;
      // from_chars takes no sign for an unsigned type and reports overflow through ec. The pointer
      // must reach the end of the value, which refuses "5, 5" and "12abc".
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
        return bad("malformed Content-Length");
      req.content_length = n;
    } else if (lname == "transfer-encoding") {
      ++codings;
      // The whole value is compared, so a list such as "gzip, chunked" gets 501 as well.
      if (!equals_ignore_case(value, "chunked")) return {501, "unsupported transfer coding"};
    } else if (lname == "expect") {
      if (!equals_ignore_case(value, "100-continue")) return {417, "unsupported expectation"};
      // The expectation counts from HTTP/1.1 on; an HTTP/1.0 request keeps the header but leaves
      // the flag false.
      req.expect_continue = req.minor_version >= 1;
    }
    // Headers interpreted above are stored too, and repeated names stay as separate entries.
    req.headers.emplace_back(std::move(lname), std::string(value));
  }
  // Counted rather than compared, so two equal Content-Length headers are refused as well. Each of
  // these three cases would leave the end of the body open to more than one reading.
  if (lengths > 1) return bad("more than one Content-Length");
  if (codings > 1) return bad("more than one Transfer-Encoding");
  if (lengths && codings) return bad("Content-Length with Transfer-Encoding");
  if (codings) {
    req.framing = BodyFraming::kChunked;
  } else if (lengths) {
    req.framing = BodyFraming::kLength;
  }
  // Reached only after every check, so a refused head leaves `out` as it was. The empty verdict
  // returned next has status 0.
  out = std::move(req);
  return {};
}

namespace {

// The head at the start of `data`: kComplete with `head_end` at its blank line, or what is wrong.
ParseStatus find_and_parse_head(std::string_view data, HttpRequest& req, std::size_t& head_end) {
  head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // With no blank line yet, up to 16384 bytes may still grow into a valid head; from 16385 on
    // waiting is pointless.
    return data.size() > kMaxRequestHead ? ParseStatus::kTooLarge : ParseStatus::kIncomplete;
  }
  HeadVerdict verdict = parse_request_head(data.substr(0, head_end), req);
  if (verdict.status == 413) return ParseStatus::kTooLarge;
  // Refusals other than 413, such as 501 and 417, all become kBad, and the verdict's reason is
  // dropped.
  return verdict.status == 0 ? ParseStatus::kComplete : ParseStatus::kBad;
}

}  // namespace

ParseStatus parse_http_head(std::string_view data, HttpRequest& out, std::size_t& head_size,
                            std::size_t& body_size, std::size_t max_body) {
  HttpRequest req;
  std::size_t head_end = 0;
  if (auto status = find_and_parse_head(data, req, head_end); status != ParseStatus::kComplete)
    return status;
  if (req.framing == BodyFraming::kChunked) return ParseStatus::kBad;
  // Compared as 64 bits before the cast to size_t, which could cut off high bits on a 32-bit
  // build. Unlike parse_http_request, this does not wait for the body bytes.
  if (req.content_length > max_body) return ParseStatus::kTooLarge;
  body_size = static_cast<std::size_t>(req.content_length);
  // The 4 is the CRLF CRLF itself: "GET / HTTP/1.1" is 14 bytes, so the body starts at 18.
  head_size = head_end + 4;
  out = std::move(req);
  return ParseStatus::kComplete;
}

ParseStatus parse_http_request(std::string_view data, HttpRequest& out, std::size_t& consumed,
                               std::size_t max_body) {
  HttpRequest req;
  std::size_t head_end = 0;
  if (auto status = find_and_parse_head(data, req, head_end); status != ParseStatus::kComplete)
    return status;
  std::size_t body_start = head_end + 4;
  if (req.framing == BodyFraming::kLength) {
    // Tested before the buffer size, so an oversized body is refused from its header alone,
    // without waiting for it to arrive.
    if (req.content_length > max_body) return ParseStatus::kTooLarge;
    std::size_t total = body_start + static_cast<std::size_t>(req.content_length);
    // With the body starting at 50 and a length of 5, 54 bytes are incomplete; at 55 `consumed`
    // becomes 55 and later bytes are left alone.
    if (data.size() < total) return ParseStatus::kIncomplete;
    req.body = std::string(data.substr(body_start, static_cast<std::size_t>(req.content_length)));
    consumed = total;
  } else if (req.framing == BodyFraming::kChunked) {
    // A new decoder starts at the first chunk on every call, matching the rule that the caller
    // passes the full buffer each time.
    ChunkedDecoder decoder;
    std::size_t used = 0;
    auto status = decoder.feed(data.substr(body_start), req.body, used);
    if (status == ChunkedDecoder::Status::kBad) return ParseStatus::kBad;
    // Tested before kNeedMore, so a body already past the limit is refused while its chunks are
    // still coming.
    if (req.body.size() > max_body) return ParseStatus::kTooLarge;
    if (status == ChunkedDecoder::Status::kNeedMore) return ParseStatus::kIncomplete;
    consumed = body_start + used;
  } else {
    consumed = body_start;
  }
  out = std::move(req);
  return ParseStatus::kComplete;
}

// An exact comparison after trimming and lowering: for port 8080 "LOCALHOST:8080" passes, while
// "localhost" without a port does not.
bool is_loopback_host(std::string_view host_header, std::uint16_t port) {
  std::string host = lower(trim(host_header));
  std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  std::string o = lower(trim(origin));
  std::string suffix = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + suffix || o == "http://localhost" + suffix;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  // Differences are gathered with OR and the loop has no early exit. Only a length mismatch
  // returns sooner.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

std::string response_head(int status, std::string_view reason,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  // Applied to each piece before the real line ends are added, so "a\r\nb" becomes "ab" and cannot
  // begin a new header line.
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != '\r' && c != '\n') out += c;
    return out;
  };
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    clean(reason.empty() ? reason_phrase(status) : reason) + "\r\n";
  for (const auto& [name, value] : headers) out += clean(name) + ": " + clean(value) + "\r\n";
  out += "\r\n";
  return out;
}

namespace {

// `length_line` must bring its own CRLF, while each extra header must come without one because it
// is added here. An empty content type leaves that header out.
std::string response_head_with(int status, std::string_view content_type,
                               std::string_view length_line,
                               const std::vector<std::string>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(reason_phrase(status)) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += length_line;
  out += "Connection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

std::string http_response_head(int status, std::string_view content_type,
                               std::size_t content_length,
                               const std::vector<std::string>& extra_headers) {
  return response_head_with(status, content_type,
                            "Content-Length: " + std::to_string(content_length) + "\r\n",
                            extra_headers);
}

std::string http_chunked_response_head(int status, std::string_view content_type,
                                       const std::vector<std::string>& extra_headers) {
  return response_head_with(status, content_type, "Transfer-Encoding: chunked\r\n",
                            extra_headers);
}

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& extra_headers) {
  // The length is taken from the body itself, so header and body cannot disagree.
  std::string out = http_response_head(status, content_type, body.size(), extra_headers);
  out.append(body);
  return out;
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // The extension runs from the last dot of the whole path: "a.min.JS" gives ".js", while
  // "v1.2/readme" gives ".2/readme" and falls to the default type.
  std::string ext = dot == std::string_view::npos ? std::string() : lower(path.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace kel::http
