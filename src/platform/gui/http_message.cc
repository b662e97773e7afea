/*
 * Turns raw request bytes into an HttpRequest and builds response text, using strings only and
 * keeping no state between calls. After kIncomplete the next call therefore needs the same bytes
 * again from the start, with more appended. parse_http_request lets parse_http_head find the
 * sizes, then cuts the body out by them. The Host, Origin and token checks are not called by
 * either parser, so a caller has to apply them to the parsed request itself.
 */
#include "platform/gui/http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kel::platform::gui {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Compares names exactly, relying on parse_http_head having lower-cased the stored ones, so an
// argument with capitals finds nothing. With repeated headers the first one wins.
std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// Keys are compared undecoded, values are decoded. For "a=1&b&a=2", "a" gives "1", "b" gives an
// empty string and "c" gives nothing. A malformed escape in the first match also gives nothing,
// without trying later duplicates.
std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // rest again and the loop would not end.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text. "%41" has size 3 and passes at i = 0, giving 4 * 16
      // + 1 = 65, "A"; "%4" has size 2 and is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return std::nullopt;
      out += decoded;
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ParseStatus parse_http_head(std::string_view data, HttpRequest& out, std::size_t& head_size,
                            std::size_t& body_size) {
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // Without a blank line more bytes may still help, but only up to the limit; this stops a
    // caller from buffering an endless head.
    return data.size() > kMaxRequestHead ? ParseStatus::kTooLarge : ParseStatus::kIncomplete;
  }
  if (head_end > kMaxRequestHead) return ParseStatus::kTooLarge;
  std::string_view head = data.substr(0, head_end);

  HttpRequest req;
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  // Equal positions mean a single space, so one of the three parts is absent. In "GET / HTTP/1.1"
  // the spaces are at 3 and 5, and the target is the one character between.
  if (sp1 == std::string_view::npos || sp2 == sp1) return ParseStatus::kBad;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = request_line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return ParseStatus::kBad;
  if (req.method.empty() || req.target.empty() || req.target[0] != '/') return ParseStatus::kBad;

  std::string_view target = req.target;
  // Splitting comes before decoding so that an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
  auto q = target.find('?');
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  auto path = percent_decode(target.substr(0, q), false);
  if (!path) return ParseStatus::kBad;
  req.path = std::move(*path);

  // A request without headers has no line end here, because `head` excludes the blank line's
  // bytes; npos + 2 would wrap to 1 and reread the request line as a header.
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseStatus::kBad;
    req.headers.emplace_back(lower(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }

  if (req.header("transfer-encoding")) return ParseStatus::kBad;  // only sized bodies
  body_size = 0;
  if (auto len = req.header("content-length")) {
    auto [ptr, ec] = std::from_chars(len->data(), len->data() + len->size(), body_size);
    // The pointer check refuses trailing characters such as "12abc". An empty value, a sign or a
    // number too large for size_t also ends as kBad, not kTooLarge.
    if (ec != std::errc() || ptr != len->data() + len->size()) return ParseStatus::kBad;
    if (body_size > kMaxRequestBody) return ParseStatus::kTooLarge;
  }
  // `out` and `head_size` are set only once everything has passed, so a failed parse leaves them
  // as they were; `body_size` may already have changed.
  out = std::move(req);
  head_size = head_end + 4;
  return ParseStatus::kComplete;
}

ParseStatus parse_http_request(std::string_view data, HttpRequest& out, std::size_t& consumed) {
  HttpRequest req;
  std::size_t head_size = 0;
  std::size_t body_size = 0;
  ParseStatus status = parse_http_head(data, req, head_size, body_size);
  if (status != ParseStatus::kComplete) return status;
  // The sum cannot overflow, since parse_http_head has bounded both sizes.
  if (data.size() < head_size + body_size) return ParseStatus::kIncomplete;
  req.body = std::string(data.substr(head_size, body_size));
  out = std::move(req);
  consumed = head_size + body_size;
  return ParseStatus::kComplete;
}

bool is_loopback_host(std::string_view host_header, std::uint16_t port) {
  std::string host = lower(trim(host_header));
  std::string suffix = ":" + std::to_string(port);
  // The port is compulsory and compared as text: for 8080, "LOCALHOST:8080" matches but
  // "localhost" alone does not.
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  std::string o = lower(trim(origin));
  std::string suffix = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + suffix || o == "http://localhost" + suffix;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  // Differences are gathered over the full length instead of returning at the first one, which
  // would let the timing show how many leading bytes were right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

std::string http_response_head(int status, std::string_view content_type,
                               std::size_t content_length,
                               const std::vector<std::string>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  out += "Connection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "\r\n";
  return out;
}

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& extra_headers) {
  std::string out = http_response_head(status, content_type, body.size(), extra_headers);
  out.append(body);
  return out;
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // The extension keeps its dot and starts at the last one in the whole path: "LOGO.PNG" gives
  // ".png", while "a.b/file" gives ".b/file", which falls through to the default type.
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

}  // namespace kel::platform::gui
