#pragma once
// The sign-in tokens of one REST server instance. A token is 16 lower-case hex digits from
// getrandom, valid for an hour from its issue (use does not extend it), and bound to the password
// hash it was issued under: a changed or removed password ends every token issued before. The
// table lives in memory only, drops expired entries when it takes a new one and never holds more
// than kMaxTokens.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kel::rest {

struct LanSession {
  std::string username;  // "user" for a password-only unlock
};

class TokenTable {
 public:
  using Now = std::function<std::uint64_t()>;  // whole Unix seconds

  static constexpr std::uint64_t kLifetimeSeconds = 3600;
  static constexpr std::size_t kMaxTokens = 1024;

  explicit TokenTable(Now now = {});

  // A fresh token for `session`, bound to `password_hash` (the stored hash that verified).
  std::string issue(LanSession session, const std::string& password_hash);
  // True when `token` is in the table, has not expired, and was issued under `password_hash`
  // (none: no password is stored, so no token passes).
  bool valid(std::string_view token, const std::optional<std::string>& password_hash) const;
  // Forgets `token`; nothing when it is unknown.
  void remove(std::string_view token);
  std::size_t size() const;

 private:
  struct Entry {
    LanSession session;
    std::uint64_t expiry = 0;
    std::string password_hash;
  };
  std::uint64_t now() const;

  Now now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// 16 lower-case hex digits of 64 bits from the kernel's random source.
std::string random_token();

// The token a request carries in its Authorization header: the value with every "Bearer "
// removed; none without the header.
std::optional<std::string> bearer_token(const std::optional<std::string>& authorization);

}  // namespace kel::rest
