#include "webdav/basic_sign_in.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace kel::webdav {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::array<unsigned char, crypto_generichash_BYTES>;

constexpr auto kRemember = std::chrono::minutes(5);
constexpr std::size_t kMaxRemembered = 256;

struct Remembered {
  std::mutex mu;
  std::array<unsigned char, crypto_generichash_KEYBYTES> secret{};
  bool has_secret = false;
  std::map<Key, Clock::time_point> until;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

Key credential_key(Remembered& r, const std::string& stored_hash, std::string_view credential) {
  if (!r.has_secret) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(r.secret.data(), r.secret.size());
    r.has_secret = true;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, r.secret.data(), r.secret.size(), crypto_generichash_BYTES);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(stored_hash.data()),
                            stored_hash.size() + 1);  // with its NUL, as a separator
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(credential.data()),
                            credential.size());
  Key key{};
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

// The password of a "Basic <base64 of user:password>" header; nothing when malformed.
std::optional<std::string> basic_password(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  decoded.resize(length);
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded.substr(colon + 1);
}

// A small per-address limiter: after kMaxFailures wrong passwords in a row an address waits
// kLockout before its next attempt is verified at all.
constexpr int kMaxFailures = 5;
constexpr auto kLockout = std::chrono::seconds(30);

struct Throttle {
  std::mutex mu;
  struct Entry {
    int failures = 0;
    Clock::time_point blocked_until{};
  };
  std::map<std::string, Entry> by_peer;
};

Throttle& throttle() {
  static Throttle t;
  return t;
}

bool sign_in_throttle_allows(const std::string& peer) {
  std::lock_guard lock(throttle().mu);
  auto found = throttle().by_peer.find(peer);
  return found == throttle().by_peer.end() || Clock::now() >= found->second.blocked_until;
}

void record_sign_in_failure(const std::string& peer) {
  std::lock_guard lock(throttle().mu);
  if (throttle().by_peer.size() > 4096) throttle().by_peer.clear();
  auto& entry = throttle().by_peer[peer];
  if (++entry.failures >= kMaxFailures) {
    entry.failures = 0;
    entry.blocked_until = Clock::now() + kLockout;
  }
}

void record_sign_in_success(const std::string& peer) {
  std::lock_guard lock(throttle().mu);
  throttle().by_peer.erase(peer);
}

}  // namespace

bool basic_sign_in_allows(const server::ServerConfig& settings, const http::HttpRequest& request,
                          const std::string& peer) {
  if (!settings.locked) return true;
  auto header = request.header("authorization");
  if (!header || !settings.password) return false;
  auto password = basic_password(*header);
  if (!password) return false;

  Remembered& r = remembered();
  Key key;
  {
    std::lock_guard lock(r.mu);
    key = credential_key(r, *settings.password, *header);
    auto found = r.until.find(key);
    if (found != r.until.end()) {
      if (Clock::now() < found->second) return true;
      r.until.erase(found);
    }
  }
  if (!sign_in_throttle_allows(peer)) return false;
  if (!server::verify_server_password(settings, *password)) {
    record_sign_in_failure(peer);
    return false;
  }
  record_sign_in_success(peer);
  std::lock_guard lock(r.mu);
  const auto now = Clock::now();
  if (r.until.size() >= kMaxRemembered) {
    std::erase_if(r.until, [&](const auto& e) { return e.second <= now; });
    if (r.until.size() >= kMaxRemembered) r.until.erase(r.until.begin());
  }
  r.until[key] = now + kRemember;
  return true;
}

void forget_basic_sign_ins() {
  std::lock_guard lock(remembered().mu);
  remembered().until.clear();
}

}  // namespace kel::webdav
