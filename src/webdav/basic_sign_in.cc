/*
 * Decides whether a request's Basic credentials let it through while the server is locked. The
 * header is parsed and turned into a keyed hash, which is looked up among the remembered
 * credentials, then among the verifications now running for the same address; only if both miss
 * does the request ask the process-wide sign-in guard. The verdict is then published to waiting
 * requests and remembered if it was positive. All shared state sits in one process-wide object
 * whose mutex covers each access but is released during the guard's check.
 */
#include "webdav/basic_sign_in.h"

#include <sodium.h>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "server_core/sign_in.h"

namespace kel::webdav {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::array<unsigned char, crypto_generichash_BYTES>;

constexpr auto kRemember = std::chrono::minutes(5);
constexpr std::size_t kMaxRemembered = 256;

// One credential being verified; the same credential arriving meanwhile (a client's parallel
// first requests) waits for that verdict instead of spending an attempt of its own.
struct Verifying {
  // Both fields are written and read under Remembered::mu.
  bool done = false;
  BasicSignIn verdict = BasicSignIn::kRefused;
};

struct Remembered {
  std::mutex mu;
  std::condition_variable verified;
  std::array<unsigned char, crypto_generichash_KEYBYTES> secret{};
  bool has_secret = false;
  std::map<Key, Clock::time_point> until;
  std::map<std::pair<Key, std::string>, std::shared_ptr<Verifying>> verifying;  // by address too
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

// The caller must hold r.mu, since the secret is made on first use. The stored hash goes into the
// key, so after a password change the old entries no longer match and simply age out.
Key credential_key(Remembered& r, const std::string& stored_hash, std::string_view credential) {
  if (!r.has_secret) {
    // sodium_init returns 1 when the library is already initialised; only a negative result is a
    // failure.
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
  // Base64 text is never shorter than what it decodes to, so a buffer of the encoded size is
  // enough.
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  decoded.resize(length);
  // Splits at the first colon, so a password may contain colons itself: "me:a:b" gives "a:b".
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded.substr(colon + 1);
}

}  // namespace

BasicSignIn check_basic_sign_in(const server::ServerConfig& settings,
                                const http::HttpRequest& request, const std::string& peer) {
  if (!settings.locked) return BasicSignIn::kAllowed;
  auto header = request.header("authorization");
  if (!header || !settings.password) return BasicSignIn::kRefused;
  auto password = basic_password(*header);
  if (!password) return BasicSignIn::kRefused;

  Remembered& r = remembered();
  Key key;
  std::shared_ptr<Verifying> mine;
  {
    std::unique_lock lock(r.mu);
    // The whole header is hashed, so the same password sent with another user name is remembered
    // separately.
    key = credential_key(r, *settings.password, *header);
    auto found = r.until.find(key);
    if (found != r.until.end()) {
      if (Clock::now() < found->second) return BasicSignIn::kAllowed;
      r.until.erase(found);
    }
    if (auto running = r.verifying.find({key, peer}); running != r.verifying.end()) {
      // The copy keeps the record alive: the verifying thread erases the map entry before this one
      // wakes. The wait releases the mutex, without which that thread could not publish its
      // verdict.
      std::shared_ptr<Verifying> theirs = running->second;
      r.verified.wait(lock, [&] { return theirs->done; });
      return theirs->verdict;
    }
    mine = std::make_shared<Verifying>();
    r.verifying.emplace(std::make_pair(key, peer), mine);
  }
  BasicSignIn verdict = BasicSignIn::kRefused;
  // Runs without the mutex, so a slow password check does not hold up requests whose credential is
  // already remembered.
  switch (server::process_sign_in_guard().attempt(peer, settings, *password)) {
    case server::SignInOutcome::kThrottled:
      verdict = BasicSignIn::kThrottled;
      break;
    case server::SignInOutcome::kRejected:
      verdict = BasicSignIn::kRefused;
      break;
    case server::SignInOutcome::kAccepted:
      verdict = BasicSignIn::kAllowed;
      break;
  }
  {
    std::lock_guard lock(r.mu);
    mine->verdict = verdict;
    mine->done = true;
    // Erased whatever the verdict, so after a refusal the next request with this credential makes
    // a fresh attempt.
    r.verifying.erase({key, peer});
    if (verdict == BasicSignIn::kAllowed) {
      const auto now = Clock::now();
      // Expired entries go first. If all 256 are still live, the one with the smallest key is
      // dropped, whatever its age; its client just verifies again.
      if (r.until.size() >= kMaxRemembered) {
        std::erase_if(r.until, [&](const auto& e) { return e.second <= now; });
        if (r.until.size() >= kMaxRemembered) r.until.erase(r.until.begin());
      }
      r.until[key] = now + kRemember;
    }
  }
  r.verified.notify_all();
  return verdict;
}

// Running verifications are left alone, so one that succeeds after this call is remembered again.
void forget_basic_sign_ins() {
  std::lock_guard lock(remembered().mu);
  remembered().until.clear();
}

}  // namespace kel::webdav
