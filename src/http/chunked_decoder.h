#pragma once
// Removes chunked transfer coding from a body that arrives in pieces. Chunk sizes are hex
// numbers of at most 15 digits; size lines, extensions and trailers are bounded, so a peer
// cannot make the decoder hold more than a few KiB of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::http {

class ChunkedDecoder {
 public:
  enum class Status { kNeedMore, kDone, kBad };

  // Consumes bytes from `in`, appending decoded body bytes to `out`. `consumed` tells how many
  // bytes of `in` were used: after kDone the rest belongs to no body; after kBad the stream is
  // not HTTP any more.
  Status feed(std::string_view in, std::string& out, std::size_t& consumed);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kBad };
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailers = 16 * 1024;

  State state_ = State::kSize;
  std::string line_;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace kel::http
