#pragma once
// Reading one request from a connection and writing its reply, over a byte transport the
// caller supplies (a socket in the servers, a script in tests). Every wait has a deadline: 30 s
// for the whole head, 60 s without progress while a body is read or a reply written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_message.h"

namespace kel::http {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  virtual ~Transport() = default;
  // Up to `size` bytes, waiting no later than `deadline`: the count read, 0 when the peer has
  // closed, -1 on an error or when the deadline passed.
  virtual long read_some(char* buffer, std::size_t size, Clock::time_point deadline) = 0;
  // All of `data`, each wait for progress at most `idle`. False when the peer is gone or stalls.
  virtual bool write_all(std::string_view data, std::chrono::milliseconds idle) = 0;
  // `length` bytes of the open file `fd` from `offset` (sendfile on sockets).
  virtual bool send_file(int fd, std::uint64_t offset, std::uint64_t length,
                         std::chrono::milliseconds idle) = 0;
  // True once the peer has closed or reset the connection, so long work for it can stop.
  virtual bool peer_gone() { return false; }
  // The local port the connection came in on; 0 when unknown.
  virtual std::uint16_t local_port() { return 0; }
  // Called once the request head has been read: the connection is no longer idle.
  virtual void head_received() {}
};

struct Limits {
  std::chrono::milliseconds head_time{30000};
  std::chrono::milliseconds idle_time{60000};
};

// What reading a head ended with. kRequest: `request` holds the head and `leftover` the bytes
// already read past it. kReply: answer `status` and close. kClosed: close without a reply (the
// peer left, stalled or sent nothing).
struct HeadOutcome {
  enum Kind { kRequest, kReply, kClosed } kind = kClosed;
  int status = 0;
  std::string reason;  // for logs
  HttpRequest request;
  std::string leftover;
};

HeadOutcome read_request_head(Transport& transport, const Limits& limits = {});

// Reads the body the head announced, handing decoded bytes to `sink` in pieces (false from the
// sink stops with 500). Answers "100 Continue" first when the client asked for it. Returns 0 when
// the whole body was read; 413 when it passes `max_bytes`; 400 for a malformed chunked body; -1
// when the connection ended or stalled. Bytes past the body are not read.
int read_request_body(Transport& transport, HeadOutcome& head, std::uint64_t max_bytes,
                      const std::function<bool(std::string_view)>& sink,
                      const Limits& limits = {});
// read_request_body into `head.request.body`, at most kMaxSmallBody bytes.
int read_small_body(Transport& transport, HeadOutcome& head, const Limits& limits = {});

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The reply head (with the given reason phrase, or the standard one) and `body`; Content-Length
// and "Connection: close" are added unless `headers` already name them.
bool write_response(Transport& transport, int status, std::string_view reason, HeaderList headers,
                    std::string_view body, const Limits& limits = {});
// Bytes exactly as given: replies whose every byte is fixed.
bool write_fixed(Transport& transport, std::string_view bytes, const Limits& limits = {});
// The reply head and `length` bytes of `fd` from `offset`, sent from the file.
bool write_file_response(Transport& transport, int status, std::string_view reason,
                         HeaderList headers, int fd, std::uint64_t offset, std::uint64_t length,
                         const Limits& limits = {});
// The reply head, then whatever `produce` writes through the `write` it is handed, until it
// returns; the end of the body is the end of the connection (no Content-Length).
bool write_streamed_response(
    Transport& transport, int status, std::string_view reason, HeaderList headers,
    const std::function<bool(const std::function<bool(std::string_view)>& write)>& produce,
    const Limits& limits = {});

}  // namespace kel::http
