/*
 * Checks the parsing of request heads, query values and chunked bodies, and the building of reply
 * heads, with strings alone. Three parsers are covered: one takes a whole request with its body,
 * one reports where the head ends and how long the body will be, and one judges a head by the
 * status to answer with. They name the same faults differently, so an expectation cannot be
 * carried from one to another. The chunked decoder keeps its state between calls and is also fed
 * in small pieces.
 */
#include "http/chunked_decoder.h"
#include "http/http_message.h"

#include <gtest/gtest.h>

namespace kel::http {
namespace {

TEST(HttpMessage, ParsesARequestWithBody) {
  // The path is percent-decoded, %3A to ":" and %7C to "|", and so is the query value. The five
  // bytes of "extra" lie beyond the announced length of 2.
  std::string raw =
      "POST /ipc/plugin%3Awindow%7Cshow?token=ab%20c&x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\nX-Kel-Token: t\r\nContent-Length: 2\r\n\r\n{}extra";
  HttpRequest req;
  std::size_t used = 0;
  ASSERT_EQ(parse_http_request(raw, req, used), ParseStatus::kComplete);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/ipc/plugin:window|show");
  EXPECT_EQ(req.query_param("token"), "ab c");
  EXPECT_EQ(req.header("x-kel-token"), "t");
  EXPECT_EQ(req.body, "{}");
  // Counts the head and the body but not what follows, so a caller can tell where the next bytes
  // begin.
  EXPECT_EQ(used, raw.size() - 5);
}

TEST(HttpMessage, TheHeadIsCompleteBeforeItsBodyArrives) {
  // Only one byte of a body of 30000000 has arrived. The head is complete all the same, and its
  // size leaves out that byte.
  std::string raw = "POST /ipc/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 30000000\r\n\r\n{";
  HttpRequest req;
  std::size_t head = 0, body = 0;
  ASSERT_EQ(parse_http_head(raw, req, head, body), ParseStatus::kComplete);
  EXPECT_EQ(head, raw.size() - 1);
  EXPECT_EQ(body, 30000000u);
  EXPECT_EQ(req.header("host"), "127.0.0.1:1");
  EXPECT_TRUE(req.body.empty());
  EXPECT_EQ(parse_http_head("GET / HTTP/1.1\r\nHost: x", req, head, body), ParseStatus::kIncomplete);
  // The number fits 64 bits, so it is refused for its size and not as malformed.
  EXPECT_EQ(parse_http_head("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", req, head,
                            body),
            ParseStatus::kTooLarge);
}

TEST(HttpMessage, IncompleteBadAndOversizedRequests) {
  HttpRequest req;
  std::size_t used = 0;
  // Both of these could still become valid with more bytes, one lacking the blank line and the
  // other three body bytes, so they are incomplete and not bad.
  EXPECT_EQ(parse_http_request("GET / HTTP/1.1\r\nHost: x", req, used), ParseStatus::kIncomplete);
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", req, used),
            ParseStatus::kIncomplete);
  EXPECT_EQ(parse_http_request("GET / HTTP/2\r\n\r\n", req, used), ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("GET noslash HTTP/1.1\r\n\r\n", req, used), ParseStatus::kBad);
  // In a path a broken escape is refused, and so is %00, which would put a NUL into the decoded
  // text.
  EXPECT_EQ(parse_http_request("GET /%zz HTTP/1.1\r\n\r\n", req, used), ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("GET /%00 HTTP/1.1\r\n\r\n", req, used), ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", req, used),
            ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", req, used),
            ParseStatus::kBad);
  EXPECT_EQ(parse_http_request("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", req, used),
            ParseStatus::kTooLarge);
  // There is no line end yet, but a head beyond the limit cannot become acceptable, so waiting for
  // more input would be pointless.
  EXPECT_EQ(parse_http_request(std::string(kMaxRequestHead + 10, 'a'), req, used),
            ParseStatus::kTooLarge);
}

TEST(HttpMessage, HostOriginAndTokenChecks) {
  EXPECT_TRUE(is_loopback_host("127.0.0.1:4000", 4000));
  EXPECT_TRUE(is_loopback_host("localhost:4000", 4000));
  // The port must be present and equal to the server's own; a loopback name alone is not enough.
  EXPECT_FALSE(is_loopback_host("127.0.0.1:4001", 4000));
  EXPECT_FALSE(is_loopback_host("evil.example:4000", 4000));
  EXPECT_FALSE(is_loopback_host("127.0.0.1", 4000));
  EXPECT_FALSE(is_loopback_host("", 4000));
  EXPECT_TRUE(is_own_origin("http://127.0.0.1:4000", 4000));
  EXPECT_FALSE(is_own_origin("http://evil.example", 4000));
  // Browsers send the text "null" for an opaque origin, and it must not count as the server's own.
  EXPECT_FALSE(is_own_origin("null", 4000));
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  // An empty expected token matches nothing, so a token that was never set does not admit requests
  // that carry none.
  EXPECT_FALSE(token_matches("", ""));
}

TEST(HttpMessage, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/js/bridge.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/fonts/a.woff2"), "font/woff2");
  // The extension is matched without regard to case, and a name without one gets the general
  // binary type.
  EXPECT_EQ(content_type_for("/a.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace kel::http

namespace kel::http {
namespace {

TEST(HttpHead, RequestLinesAndHeaders) {
  struct Case {
    const char* head;
    int status;
  };
  // Status 0 means accepted; the heads are given without their closing blank line. Repeated
  // framing headers are refused even when they agree, and so are a length and chunked together,
  // since two readers could then disagree on where the body ends. A coding list with gzip is well
  // formed but unsupported, hence 501 and not 400.
  const Case cases[] = {
      {"GET / HTTP/1.1", 0},
      {"GET / HTTP/1.0", 0},
      {"OPTIONS * HTTP/1.1", 0},
      {"PROPFIND /a%20b HTTP/1.1\r\nDepth: 0", 0},
      {"GET /", 400},
      {"GET", 400},
      {"", 400},
      {"GET  / HTTP/1.1", 400},
      {"GET / HTTP/1.1 ", 400},
      {"GET / HTTP/2.0", 400},
      {"GET / http/1.1", 400},
      {"G\x01T / HTTP/1.1", 400},
      {"GET /a\x01 HTTP/1.1", 400},
      {"GET / HTTP/1.1\r\nHost : x", 400},
      {"GET / HTTP/1.1\r\n folded", 400},
      {"GET / HTTP/1.1\r\nNoColon", 400},
      {"GET / HTTP/1.1\r\nA: b\nC: d", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +5", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked", 501},
      {"POST / HTTP/1.1\r\nExpect: something-else", 417},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    EXPECT_EQ(parse_request_head(c.head, req).status, c.status) << c.head;
  }
  HttpRequest big;
  // This parser answers 413 for a head over the limit, while the connection reader answers 431.
  EXPECT_EQ(parse_request_head("GET /" + std::string(kMaxRequestHead, 'a') + " HTTP/1.1", big)
                .status,
            413);
}

// Names match in either spelling, as do the values "Chunked" and "100-Continue", and no space is
// needed after the colon. A plus sign stays as it is in the path but becomes a space in a query
// value.
TEST(HttpHead, HeaderNamesMatchWithoutRegardToCase) {
  HttpRequest req;
  ASSERT_EQ(parse_request_head("POST /p+q?x=a+b HTTP/1.1\r\nAUTHORIZATION: Basic x\r\n"
                               "depth:0\r\nTRANSFER-ENCODING: Chunked\r\nEXPECT: 100-Continue",
                               req)
                .status,
            0);
  EXPECT_EQ(req.header("Authorization"), "Basic x");
  EXPECT_EQ(req.header("DEPTH"), "0");
  EXPECT_EQ(req.framing, BodyFraming::kChunked);
  EXPECT_TRUE(req.expect_continue);
  EXPECT_EQ(req.path, "/p+q");
  EXPECT_EQ(req.query_param("x"), "a b");
}

TEST(QueryParam, DecodesValues) {
  EXPECT_EQ(query_param("/api?path=a%2Fb", "path"), "a/b");
  EXPECT_EQ(query_param("/api?path=a+b", "path"), "a b");
  // Unlike in a path, a broken or cut-off escape is kept as plain text and does not make the value
  // fail.
  EXPECT_EQ(query_param("/api?path=%zz", "path"), "%zz");
  EXPECT_EQ(query_param("/api?path=x%4", "path"), "x%4");
  // A name with an empty value is present and gives an empty text; only an absent name gives
  // nullopt.
  EXPECT_EQ(query_param("/api?path=", "path"), "");
  EXPECT_EQ(query_param("/api?other=1&path=2", "path"), "2");
  EXPECT_EQ(query_param("/api", "path"), std::nullopt);
  EXPECT_EQ(query_param("/api?x=1", "path"), std::nullopt);
}

TEST(ChunkedBodies, DecodeInPiecesAndRefuseMalformedSizes) {
  // The parts are a size with an extension, a second chunk of 6 bytes with its leading space, the
  // final zero size and a trailer line. "NEXT" belongs to whatever follows the body.
  const std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // Fed one byte at a time, the result is the same as fed at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, body.size()}) {
    ChunkedDecoder d;
    std::string out;
    std::size_t pos = 0;
    ChunkedDecoder::Status status = ChunkedDecoder::Status::kNeedMore;
    while (pos < body.size() && status == ChunkedDecoder::Status::kNeedMore) {
      std::size_t used = 0;
      // Output is appended across calls. The last piece may reach into "NEXT", so the position
      // moves by the bytes used and not by the step.
      status = d.feed(std::string_view(body).substr(pos, step), out, used);
      pos += used;
    }
    EXPECT_EQ(status, ChunkedDecoder::Status::kDone);
    EXPECT_EQ(out, "hello world");
    EXPECT_EQ(body.substr(pos), "NEXT");
  }
  // In order: no hex digit, an empty size, a bare line feed, data longer than its size, a sign, an
  // inner space, a size of 2^64 that overflows 64 bits, and a trailer line without a carriage
  // return.
  const char* bad[] = {"x\r\n",   "\r\n",          "5\nhello\r\n",   "2\r\nabc\r\n",
                       "-1\r\n",  "1 2\r\n",       "10000000000000000\r\n",
                       "5\r\nhello\r\n0\r\nno-end\n"};
  for (const char* b : bad) {
    ChunkedDecoder d;
    std::string out;
    std::size_t used = 0;
    EXPECT_EQ(d.feed(b, out, used), ChunkedDecoder::Status::kBad) << b;
  }
  ChunkedDecoder endless;
  std::string out;
  std::size_t used = 0;
  // "a" is a valid hex digit, so this is an unfinished size line that never ends. It must be
  // refused rather than awaited.
  EXPECT_EQ(endless.feed(std::string(5000, 'a'), out, used), ChunkedDecoder::Status::kBad);
}

TEST(HttpReply, HeadWithGivenReason) {
  // An empty reason is filled in from the status, while a given one is used as it stands, even
  // where a standard text exists.
  EXPECT_EQ(response_head(207, "", {{"DAV", "1"}}), "HTTP/1.1 207 Multi-Status\r\nDAV: 1\r\n\r\n");
  EXPECT_EQ(response_head(416, "Unknown", {}), "HTTP/1.1 416 Unknown\r\n\r\n");
  // Line breaks are removed from header values, so a value cannot start a header line of its own;
  // the rest of its text stays.
  EXPECT_EQ(response_head(200, "OK", {{"X", "a\r\nInjected: 1"}}),
            "HTTP/1.1 200 OK\r\nX: aInjected: 1\r\n\r\n");
}

}  // namespace
}  // namespace kel::http
