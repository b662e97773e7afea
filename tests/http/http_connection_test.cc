/*
 * Drives the reading and writing of HTTP messages over a scripted in-memory transport, so split
 * input, stalls and a closing peer need no socket. The head is read first, and its outcome is
 * passed on to the body reader together with the same transport, because a read that finishes the
 * head may already have taken body bytes. Replies are collected as text and compared byte for
 * byte.
 */
#include "http/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

namespace kel::http {
namespace {

using namespace std::chrono_literals;

// Hands out scripted pieces; an empty script means the peer closed. A piece "<stall>" waits
// for the deadline.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Returns the number of bytes copied, 0 when the peer has closed and -1 when the deadline has
  // passed.
  long read_some(char* buffer, std::size_t size, Clock::time_point deadline) override {
    if (pieces_.empty()) return 0;
    // The marker is not removed, so later reads stall as well.
    if (pieces_.front() == "<stall>") {
      std::this_thread::sleep_until(deadline);
      return -1;
    }
    std::string& p = pieces_.front();
    // One call delivers at most one piece, which makes the script's piece borders the read
    // borders. What does not fit the buffer stays for the next call.
    std::size_t n = std::min(size, p.size());
    std::copy_n(p.data(), n, buffer);
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return static_cast<long>(n);
  }
  bool write_all(std::string_view data, std::chrono::milliseconds) override {
    written.append(data);
    return true;
  }
  bool send_file(int, std::uint64_t, std::uint64_t, std::chrono::milliseconds) override {
    return false;
  }
  std::string written;

 private:
  std::deque<std::string> pieces_;
};

// Short limits let the stalling cases end after about 200 ms.
Limits quick_limits() {
  Limits l;
  l.head_time = 200ms;
  l.idle_time = 200ms;
  return l;
}

struct Outcome {
  HeadOutcome::Kind kind;
  int status;  // head status, or body result
  std::string body;
};

Outcome run(std::deque<std::string> pieces) {
  ScriptedTransport t(std::move(pieces));
  HeadOutcome head = read_request_head(t, quick_limits());
  // Without a usable request there is no body to read, and the head's own status is kept;
  // otherwise the body result takes its place.
  if (head.kind != HeadOutcome::kRequest) return {head.kind, head.status, ""};
  int body = read_small_body(t, head, quick_limits());
  return {head.kind, body, head.request.body};
}

TEST(HttpConnection, MalformedHeadsAndBodies) {
  // One byte over the limit. The chunked case announces it as hex 100001, which is 1048577, the
  // same number as in the case with an announced length.
  const std::string big_body(kMaxSmallBody + 1, 'x');
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    HeadOutcome::Kind kind;
    int status;
    std::string body;
  };
  // The kind tells where reading ended. Faults in the head give kReply with a status to send, and
  // heads that never finish give kClosed with none. Faults in the body come after kRequest: 400 or
  // 413 when they can be answered, -1 when the bytes stop coming. In the split case the piece
  // "\nab" ends the head and starts the body, so those two bytes must be carried over.
  const Case cases[] = {
      {"sized body, extra bytes dropped",
       {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "EXTRA"}, HeadOutcome::kRequest, 0,
       "hello"},
      {"head and body in pieces", {"PO", "ST / HTTP/1.1\r\nContent-Le", "ngth: 3\r\n\r", "\nab", "c"},
       HeadOutcome::kRequest, 0, "abc"},
      {"chunked", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       HeadOutcome::kRequest, 0, "abc"},
      {"bad chunk size", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       HeadOutcome::kRequest, 400, ""},
      {"length plus chunked",
       {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc"},
       HeadOutcome::kReply, 400, ""},
      {"no version", {"GET /\r\n\r\n"}, HeadOutcome::kReply, 400, ""},
      {"oversized head", {"GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a')},
       HeadOutcome::kReply, 431, ""},
      {"oversized announced body", {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
       HeadOutcome::kRequest, 413, ""},
      {"oversized chunked body",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big_body},
       HeadOutcome::kRequest, 413, ""},
      {"body cut short", {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}, HeadOutcome::kRequest,
       -1, ""},
      {"head dripping past its time", {"GET / HT", "<stall>"}, HeadOutcome::kClosed, 0, ""},
      {"body stalls", {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", "<stall>"},
       HeadOutcome::kRequest, -1, ""},
      {"nothing sent", {}, HeadOutcome::kClosed, 0, ""},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.pieces);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    // The body is compared only on success, as a failed read may leave part of it behind.
    if (c.status == 0) {
      EXPECT_EQ(o.body, c.body) << c.name;
    }
  }
}

TEST(HttpConnection, AnswersExpectContinueBeforeReadingTheBody) {
  ScriptedTransport t({"PUT /f HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", "ok"});
  HeadOutcome head = read_request_head(t, quick_limits());
  ASSERT_EQ(head.kind, HeadOutcome::kRequest);
  // The interim reply must be written exactly once, and the body then read as usual.
  EXPECT_EQ(read_small_body(t, head, quick_limits()), 0);
  EXPECT_EQ(t.written, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(head.request.body, "ok");
}

TEST(HttpConnection, WritesRepliesWithFraming) {
  ScriptedTransport t({});
  // An empty reason selects the standard one for the status. The length and "Connection: close"
  // follow the caller's own headers.
  ASSERT_TRUE(write_response(t, 200, "", {{"Content-Type", "text/plain"}}, "hi"));
  EXPECT_EQ(t.written,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nhi");
  // The transport only appends, so the text is cleared between replies.
  t.written.clear();
  ASSERT_TRUE(write_fixed(t, "HTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_EQ(t.written, "HTTP/1.1 204 No Content\r\n\r\n");
  t.written.clear();
  // The length is not known in advance, so no Content-Length is sent and closing the connection
  // marks the end. The && stops the producer after a failed write.
  ASSERT_TRUE(write_streamed_response(t, 200, "", {}, [](const auto& write) {
    return write("ab") && write("cd");
  }));
  EXPECT_EQ(t.written, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd");
}

}  // namespace
}  // namespace kel::http
