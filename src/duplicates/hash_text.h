#pragma once
// The two digests the duplicate finder names things by: SipHash-1-3 for short stable ids, and
// BLAKE3 (unkeyed, 32 bytes) for file content.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::duplicates {

using Digest = std::array<std::uint8_t, 32>;

// SipHash-1-3 with both keys 0 over the text's bytes followed by one byte 0xFF, as 16 lower-case
// hexadecimal digits. The same text gives the same id in every run.
std::string hash_text_hex(std::string_view text);

Digest blake3_digest(std::span<const std::uint8_t> bytes);
// 64 lower-case hexadecimal digits.
std::string digest_hex(const Digest& digest);
std::string blake3_hex(std::span<const std::uint8_t> bytes);
// Reads 64 hexadecimal digits (either case); false when `text` is not exactly that.
bool parse_digest_hex(std::string_view text, Digest& out);

}  // namespace kel::duplicates
