/*
 * Feeds literal byte strings to the HTTP parser and its helper checks, and compares status,
 * decoded fields and byte counts. The head can be parsed alone, giving the head size and the
 * announced body length, or together with its body. The nesting check scans JSON text for depth
 * without requiring valid JSON.
 */
#include "platform/gui/http_message.h"
#include "platform/gui/json_nesting.h"

#include <gtest/gtest.h>

namespace kel::platform::gui {
namespace {

TEST(HttpMessage, ParsesARequestWithBody) {
  std::string raw =
      "POST /ipc/plugin%3Awindow%7Cshow?token=ab%20c&x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\nX-Kel-Token: t\r\nContent-Length: 2\r\n\r\n{}extra";
  HttpRequest req;
  std::size_t used = 0;
  ASSERT_EQ(parse_http_request(raw, req, used), ParseStatus::kComplete);
  EXPECT_EQ(req.method, "POST");
  // The escapes decode to a colon and a bar, and the query is cut off the path.
  EXPECT_EQ(req.path, "/ipc/plugin:window|show");
  EXPECT_EQ(req.query_param("token"), "ab c");
  EXPECT_EQ(req.header("x-kel-token"), "t");
  EXPECT_EQ(req.body, "{}");
  // The body ends after the 2 announced bytes, so the 5 bytes of "extra" stay unconsumed in the
  // buffer.
  EXPECT_EQ(used, raw.size() - 5);
}

TEST(HttpMessage, TheHeadIsCompleteBeforeItsBodyArrives) {
  std::string raw = "POST /ipc/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 30000000\r\n\r\n{";
  HttpRequest req;
  std::size_t head = 0, body = 0;
  ASSERT_EQ(parse_http_head(raw, req, head, body), ParseStatus::kComplete);
  // The head size includes the blank line; only the single body byte "{" lies beyond it.
  EXPECT_EQ(head, raw.size() - 1);
  EXPECT_EQ(body, 30000000u);
  EXPECT_EQ(req.header("host"), "127.0.0.1:1");
  EXPECT_TRUE(req.body.empty());
  EXPECT_EQ(parse_http_head("GET / HTTP/1.1\r\nHost: x", req, head, body), ParseStatus::kIncomplete);
  EXPECT_EQ(parse_http_head("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", req, head,
                            body),
            ParseStatus::kTooLarge);
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  EXPECT_TRUE(json_nesting_within("{}"));
  EXPECT_TRUE(json_nesting_within(std::string(256, '[') + std::string(256, ']')));
  // The default limit is inclusive: depth 256 passes and 257 fails, even though nothing is closed.
  EXPECT_FALSE(json_nesting_within(std::string(257, '[')));
  // Braces and brackets share one count: one brace plus three brackets make 4, over the limit of
  // 3.
  EXPECT_FALSE(json_nesting_within("{\"a\": [[[", 3));
  EXPECT_TRUE(json_nesting_within("[\"[[[[\\\"[[[[\"]", 1)) << "escaped quotes stay inside the string";
  // Unmatched closing brackets are no failure, since only depth is judged.
  EXPECT_TRUE(json_nesting_within("not json at all ]]]]"));
}

TEST(HttpMessage, IncompleteBadAndOversizedRequests) {
  HttpRequest req;
  std::size_t used = 0;
  EXPECT_EQ(parse_http_request("GET / HTTP/1.1\r\nHost: x", req, used), ParseStatus::kIncomplete);
  // The head is whole, but 2 of the 5 body bytes have come, so the caller must read on.
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", req, used),
            ParseStatus::kIncomplete);
  EXPECT_EQ(parse_http_request("GET / HTTP/2\r\n\r\n", req, used), ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("GET noslash HTTP/1.1\r\n\r\n", req, used), ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("GET /%zz HTTP/1.1\r\n\r\n", req, used), ParseStatus::kBad);
  // This escape is valid hex but decodes to a NUL byte, which a path may not hold.
  EXPECT_EQ(parse_http_request("GET /%00 HTTP/1.1\r\n\r\n", req, used), ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", req, used),
            ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", req, used),
            ParseStatus::kBad);
  // A well-formed but huge length is told apart from a malformed one such as -1, which gives kBad.
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", req, used),
            ParseStatus::kTooLarge);
  // With no line end in sight this would otherwise stay incomplete and the buffer would grow
  // without bound.
  EXPECT_EQ(parse_http_request(std::string(kMaxRequestHead + 10, 'a'), req, used),
            ParseStatus::kTooLarge);
}

TEST(HttpMessage, HostOriginAndTokenChecks) {
  EXPECT_TRUE(is_loopback_host("127.0.0.1:4000", 4000));
  EXPECT_TRUE(is_loopback_host("localhost:4000", 4000));
  EXPECT_FALSE(is_loopback_host("127.0.0.1:4001", 4000));
  EXPECT_FALSE(is_loopback_host("evil.example:4000", 4000));
  // The port is required, even when the address itself is loopback.
  EXPECT_FALSE(is_loopback_host("127.0.0.1", 4000));
  EXPECT_FALSE(is_loopback_host("", 4000));
  EXPECT_TRUE(is_own_origin("http://127.0.0.1:4000", 4000));
  EXPECT_FALSE(is_own_origin("http://evil.example", 4000));
  // Browsers send the word "null" for an opaque origin, so it must not count as the page's own.
  EXPECT_FALSE(is_own_origin("null", 4000));
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  // Equality is not enough: an empty token fails even against an empty expected one.
  EXPECT_FALSE(token_matches("", ""));
}

TEST(HttpMessage, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/js/bridge.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/fonts/a.woff2"), "font/woff2");
  // The extension is matched without regard to case.
  EXPECT_EQ(content_type_for("/a.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace kel::platform::gui
