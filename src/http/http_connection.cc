/*
 * Reads a request in two steps and writes replies. The head is gathered up to its blank line and
 * parsed; bytes read beyond it travel in the outcome to the body reader, which uses them up before
 * it reads more, so a body can be read only once per head. Each reply function completes the
 * framing headers, sends the head first or together with the body, and returns false when the
 * transport fails.
 */
#include "http/http_connection.h"

#include <algorithm>
#include <cctype>

#include "http/chunked_decoder.h"

namespace kel::http {
namespace {

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // Header names compare without regard to case. The casts matter because tolower is undefined
    // for negative char values.
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

void add_framing(HeaderList& headers, std::uint64_t length, bool with_length) {
  if (with_length && !has_header(headers, "content-length"))
    headers.emplace_back("Content-Length", std::to_string(length));
  if (!has_header(headers, "connection")) headers.emplace_back("Connection", "close");
}

}  // namespace

HeadOutcome read_request_head(Transport& transport, const Limits& limits) {
  HeadOutcome out;
  // One deadline for all reads of the head, so a peer that sends a byte at a time does not extend
  // it.
  const auto deadline = Clock::now() + limits.head_time;
  std::string data;
  char buffer[4096];
  std::size_t searched = 0;
  for (;;) {
    long n = transport.read_some(buffer, sizeof buffer, deadline);
    if (n <= 0) {
      out.kind = HeadOutcome::kClosed;
      out.reason = n == 0 ? "peer closed before the head ended" : "head not received in time";
      return out;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    // Look again only where the end could newly appear.
    auto end = data.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    // If 100 bytes held no end, the next search starts at 97 and finds an end split across the two
    // reads.
    searched = data.size();
    if (end == std::string::npos) {
      // The 4 leaves room for the blank line after a head of exactly the maximum size. Beyond
      // that, no later bytes could complete an acceptable head.
      if (data.size() > kMaxRequestHead + 4) {
        out.kind = HeadOutcome::kReply;
        out.status = 431;
        out.reason = "request head too large";
        return out;
      }
      continue;
    }
    // One read can bring the end along with too many bytes, so the size is checked again once the
    // end is known.
    if (end > kMaxRequestHead) {
      out.kind = HeadOutcome::kReply;
      out.status = 431;
      out.reason = "request head too large";
      return out;
    }
    HeadVerdict verdict = parse_request_head(std::string_view(data).substr(0, end), out.request);
    if (verdict.status != 0) {
      out.kind = HeadOutcome::kReply;
      // A 413 from the parser goes out as 431, the status the other oversized heads get here.
      out.status = verdict.status == 413 ? 431 : verdict.status;
      out.reason = verdict.reason;
      return out;
    }
    out.kind = HeadOutcome::kRequest;
    out.leftover = data.substr(end + 4);
    return out;
  }
}

int read_request_body(Transport& transport, HeadOutcome& head, std::uint64_t max_bytes,
                      const std::function<bool(std::string_view)>& sink, const Limits& limits) {
  HttpRequest& req = head.request;
  if (req.framing == BodyFraming::kNone) return 0;
  // Refused before "100 Continue" is sent, so the client is not invited to send a body that will
  // be turned down.
  if (req.framing == BodyFraming::kLength && req.content_length > max_bytes) return 413;
  // Leftover bytes show that the client is already sending its body, so the interim reply is left
  // out.
  if (req.expect_continue && head.leftover.empty() &&
      !transport.write_all("HTTP/1.1 100 Continue\r\n\r\n", limits.idle_time))
    return -1;

  std::string pending = std::move(head.leftover);
  // A moved-from string has no specified content; clearing it makes sure the bytes are not seen
  // twice.
  head.leftover.clear();
  char buffer[65536];
  std::uint64_t received = 0;

  if (req.framing == BodyFraming::kLength) {
    std::uint64_t want = req.content_length;
    for (;;) {
      if (!pending.empty()) {
        // Bytes past the announced length belong to no request and are dropped.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), want - received));
        if (take > 0 && !sink(std::string_view(pending).substr(0, take))) return 500;
        received += take;
        pending.clear();
      }
      // A length of 0 returns here without a read. The count never passes the wanted length, so
      // the subtraction above cannot wrap.
      if (received == want) return 0;
      // The deadline starts anew for each read: it limits silence, not the time for the whole
      // body.
      long n = transport.read_some(buffer, sizeof buffer, Clock::now() + limits.idle_time);
      if (n <= 0) return -1;
      pending.assign(buffer, static_cast<std::size_t>(n));
    }
  }

  ChunkedDecoder decoder;
  std::string decoded;
  for (;;) {
    std::size_t used = 0;
    decoded.clear();
    // The first round may feed an empty string when nothing followed the head; the decoder then
    // just asks for more.
    auto status = decoder.feed(pending, decoded, used);
    if (status == ChunkedDecoder::Status::kBad) return 400;
    received += decoded.size();
    // Checked before the sink sees the piece. With a limit of 100 and 90 bytes received, a piece
    // of 20 gives 413 and the sink keeps its 90.
    if (received > max_bytes) return 413;
    if (!decoded.empty() && !sink(decoded)) return 500;
    if (status == ChunkedDecoder::Status::kDone) return 0;
    long n = transport.read_some(buffer, sizeof buffer, Clock::now() + limits.idle_time);
    if (n <= 0) return -1;
    pending.assign(buffer, static_cast<std::size_t>(n));
  }
}

int read_small_body(Transport& transport, HeadOutcome& head, const Limits& limits) {
  // Pieces are appended, so old content must go first. After a result other than 0 the body may
  // hold just a part.
  head.request.body.clear();
  return read_request_body(
      transport, head, kMaxSmallBody,
      [&](std::string_view piece) {
        head.request.body.append(piece);
        return true;
      },
      limits);
}

bool write_response(Transport& transport, int status, std::string_view reason, HeaderList headers,
                    std::string_view body, const Limits& limits) {
  add_framing(headers, body.size(), true);
  std::string bytes = response_head(status, reason, headers);
  // Head and body are joined and go out in one write.
  bytes.append(body);
  return transport.write_all(bytes, limits.idle_time);
}

bool write_fixed(Transport& transport, std::string_view bytes, const Limits& limits) {
  return transport.write_all(bytes, limits.idle_time);
}

bool write_file_response(Transport& transport, int status, std::string_view reason,
                         HeaderList headers, int fd, std::uint64_t offset, std::uint64_t length,
                         const Limits& limits) {
  // The length sent is the caller's number, so the file must hold that many bytes from the offset.
  add_framing(headers, length, true);
  if (!transport.write_all(response_head(status, reason, headers), limits.idle_time)) return false;
  return length == 0 || transport.send_file(fd, offset, length, limits.idle_time);
}

bool write_streamed_response(
    Transport& transport, int status, std::string_view reason, HeaderList headers,
    const std::function<bool(const std::function<bool(std::string_view)>& write)>& produce,
    const Limits& limits) {
  // The 0 is not used, since no length is added; the closing connection marks the end.
  add_framing(headers, 0, false);
  if (!transport.write_all(response_head(status, reason, headers), limits.idle_time)) return false;
  return produce([&](std::string_view piece) {
    // An empty piece counts as written without touching the transport. A false tells the producer
    // to stop, and the producer's own result becomes the function's.
    return piece.empty() || transport.write_all(piece, limits.idle_time);
  });
}

}  // namespace kel::http
