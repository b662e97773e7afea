/*
 * Decodes with a state machine whose state, partial line and remaining chunk size last between
 * calls, so the input may be split at any byte. A size line leads to data, the line end after it
 * and the next size line; size 0 leads to the trailers, which an empty line ends. The done and bad
 * states are final.
 */
#include "http/chunked_decoder.h"

#include <algorithm>

#include "http/http_message.h"

namespace kel::http {
namespace {

// "1a;name=value" -> 26. Digits first, then nothing, blanks or an extension.
bool parse_size_line(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  while (i < line.size() && hex_digit_value(line[i]) >= 0) {
    // Fifteen digits fill 60 bits, so the multiplication cannot overflow. Leading zeros count as
    // digits too.
    if (i >= 15) return false;
    size = size * 16 + static_cast<std::uint64_t>(hex_digit_value(line[i]));
    ++i;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i == line.size() || line[i] == ';';
}

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::string& out,
                                            std::size_t& consumed) {
  consumed = 0;
  while (consumed < in.size()) {
    switch (state_) {
      case State::kSize:
      case State::kDataEnd:
      case State::kTrailer: {
        // Collect one line, ending in CR LF.
        char c = in[consumed++];
        if (c != '\n') {
          // The stored line includes its CR, so that byte counts towards the limit.
          if (line_.size() >= kMaxLine) {
            state_ = State::kBad;
            return Status::kBad;
          }
          line_ += c;
          continue;
        }
        // A line feed without a carriage return before it is refused.
        if (line_.empty() || line_.back() != '\r') {
          state_ = State::kBad;
          return Status::kBad;
        }
        line_.pop_back();
        if (state_ == State::kSize) {
          if (!parse_size_line(line_, remaining_)) {
            state_ = State::kBad;
            return Status::kBad;
          }
          state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        } else if (state_ == State::kDataEnd) {
          if (!line_.empty()) {
            state_ = State::kBad;
            return Status::kBad;
          }
          state_ = State::kSize;
        } else {
          // The 2 stands for the CR LF, so empty and short lines use up the allowance too.
          trailer_bytes_ += line_.size() + 2;
          if (trailer_bytes_ > kMaxTrailers) {
            state_ = State::kBad;
            return Status::kBad;
          }
          if (line_.empty()) {
            line_.clear();
            state_ = State::kDone;
            return Status::kDone;
          }
        }
        line_.clear();
        break;
      }
      case State::kData: {
        // With 10 bytes remaining and 4 at hand it takes 4 and leaves 6 for the next call. The
        // minimum is taken in 64 bits, before the cast can narrow a large chunk size.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - consumed));
        out.append(in.substr(consumed, take));
        consumed += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDone:
        return Status::kDone;
      case State::kBad:
        return Status::kBad;
    }
  }
  // Covers calls with empty input, which skip the loop.
  if (state_ == State::kDone) return Status::kDone;
  if (state_ == State::kBad) return Status::kBad;
  return Status::kNeedMore;
}

}  // namespace kel::http
