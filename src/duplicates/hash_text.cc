/*
 * Turns text and bytes into hexadecimal names and reads such names back. hash_text_hex feeds
 * 8-byte little-endian words through a SipState, then a last word tagged with the length, then
 * three closing rounds. The BLAKE3 functions build on each other, from raw digest to hex text, and
 * parse_digest_hex reverses digest_hex. No state is kept between calls.
 */
#include "duplicates/hash_text.h"

#include <blake3.h>

#include <array>
#include <bit>

namespace kel::duplicates {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // The word goes into v3 before the round and into v0 after it; moving either step would change
  // the ids.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string hash_text_hex(std::string_view text) {
  // Keys are 0, so the key words vanish from the initial state.
  SipState s;
  const std::size_t total = text.size() + 1;  // the trailing 0xFF
  auto byte_at = [&](std::size_t i) -> std::uint8_t {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0xFF;
  };
  std::size_t i = 0;
  for (; i + 8 <= total; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(byte_at(i + k)) << (8 * k);
    s.compress(m);
  }
  // At most 7 bytes are left here, so the top byte is free for the length modulo 256. For "abc"
  // total is 4 and the word is 0x04000000FF636261.
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xFF) << 56;
  for (int k = 0; i + k < total; ++k) last |= static_cast<std::uint64_t>(byte_at(i + k)) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  std::uint64_t h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  std::string out(16, '0');
  // Filled from the last digit back, so the highest four bits come first and leading zeros stay.
  for (int k = 15; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

Digest blake3_digest(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest d{};
  blake3_hasher_finalize(&hasher, d.data(), d.size());
  return d;
}

std::string digest_hex(const Digest& digest) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  return digest_hex(blake3_digest(bytes));
}

bool parse_digest_hex(std::string_view text, Digest& out) {
  // Every stored quick key holds three of these: a table, not a branch per digit.
  static constexpr auto kValue = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
      v['a' + c] = static_cast<std::int8_t>(10 + c);
      v['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return v;
  }();
  if (text.size() != 64) return false;
  int bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = kValue[static_cast<unsigned char>(text[2 * i])];
    const int lo = kValue[static_cast<unsigned char>(text[2 * i + 1])];
    // A character that is no digit reads as -1, whose sign bit survives each later OR, so one test
    // after the loop is enough. By then `out` has been overwritten, even when the result is false.
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

}  // namespace kel::duplicates
