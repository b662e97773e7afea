/*
 * Issues random tokens and checks them against an in-memory map guarded by mu_. issue() stores the
 * session, an expiry and the password hash of that moment; valid() compares the last two with the
 * clock and the current hash.
 */
#include "rest_api/session_tokens.h"

#include <algorithm>
#include <cstdio>

#include "platform/secure_random.h"
#include "server_core/sign_in.h"

namespace kel::rest {

std::string random_token() {
  // Sixteen hex digits and the terminator; zero padding keeps the length fixed, so 255 gives
  // 00000000000000ff.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(platform::secure_random_u64()));
  return text;
}

std::optional<std::string> bearer_token(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  std::string value = *authorization;
  static constexpr std::string_view kBearer = "Bearer ";
  // Each pass shortens the value, so the loop ends; "Bearer abc" gives "abc", and a value without
  // the prefix passes unchanged.
  for (std::size_t at; (at = value.find(kBearer)) != std::string::npos;) value.erase(at, kBearer.size());
  return value;
}

TokenTable::TokenTable(Now now) : now_(std::move(now)) {}

std::uint64_t TokenTable::now() const { return now_ ? now_() : server::unix_now_seconds(); }

std::string TokenTable::issue(LanSession session, const std::string& password_hash) {
  std::string token = random_token();
  const std::uint64_t issued = now();
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxTokens) {
    // Expired entries go first, by the same boundary as valid(): a token is dead from its expiry
    // second on.
    std::erase_if(entries_, [&](const auto& kv) { return issued >= kv.second.expiry; });
  }
  if (entries_.size() >= kMaxTokens) {
    // Still full, so a live token must yield; lifetimes are equal, so the earliest expiry marks
    // the oldest.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expiry < b.second.expiry;
    });
    entries_.erase(oldest);
  }
  entries_[token] = Entry{std::move(session), issued + kLifetimeSeconds, password_hash};
  return token;
}

bool TokenTable::valid(std::string_view token,
                       const std::optional<std::string>& password_hash) const {
  if (!password_hash || password_hash->empty()) return false;
  const std::uint64_t t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(token));
  // Comparing hashes makes a password change end the tokens issued under the old one.
  return it != entries_.end() && t < it->second.expiry &&
         it->second.password_hash == *password_hash;
}

void TokenTable::remove(std::string_view token) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(token));
}

std::size_t TokenTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kel::rest
