#pragma once
// Random bits from the kernel's cryptographically secure source, for secrets such as sign-in
// tokens.

#include <cstdint>

namespace kel::platform {

// 64 random bits from getrandom. Never falls back to a weaker source.
std::uint64_t secure_random_u64();

}  // namespace kel::platform
