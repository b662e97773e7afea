#pragma once
// Password sign-in for every LAN server (REST unlock and login, HTTP Basic of WebDAV and the share
// server). Three bounds protect the machine and the password:
// - at most two password verifications run at once in the whole process, since each Argon2id
//   verification takes tens of MiB and a burst of them would exhaust memory;
// - one client address has at most one verification running at a time, so its burst can hold
//   only one of the two and sign-ins from other addresses never queue behind it;
// - an attempt counts for its address when it starts, not when its verification ends: the sixth
//   attempt within a minute is refused at once, without verifying, however many arrive together.
//   An attempt whose password verified is given back, so a user who signs in often is not
//   refused.
// The password itself is never logged, stored or echoed here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server_core/server_config.h"

namespace kel::server {

// The reply text of a throttled attempt (status 429).
inline constexpr const char* kTooManySignInAttempts =
    "Too many sign-in attempts. Try again in a minute.";

enum class SignInOutcome {
  kAccepted,   // the password verified against the stored hash
  kRejected,   // no password is stored, or it did not verify
  kThrottled,  // too many attempts from this address: nothing was verified
};

// Whole seconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t unix_now_seconds();

// Verifies `candidate` against the hash stored in `config`, waiting for one of the process's two
// verification slots. False when no hash is stored. Constant-time in the password's content.
bool verify_password_limited(const ServerConfig& config, std::string_view candidate);

// How many password verifications this process has started (status and tests).
std::uint64_t password_checks_started();

class SignInGuard {
 public:
  using Now = std::function<std::uint64_t()>;
  // Does the verification itself (tests count concurrency with it); the default is the real one.
  using Verifier = std::function<bool(const ServerConfig&, std::string_view)>;

  static constexpr int kMaxAttempts = 5;
  static constexpr std::uint64_t kWindowSeconds = 60;
  // Addresses remembered at once; when full, windows that have ended are dropped first, then the
  // oldest window.
  static constexpr std::size_t kMaxClients = 4096;

  explicit SignInGuard(Now now = unix_now_seconds, Verifier verify = {});

  // The whole attempt: kThrottled at once when `client` has used up its attempts of this minute
  // (nothing is verified); otherwise counted, then verified after any attempt of `client` still
  // running, through the process's two slots.
  SignInOutcome attempt(std::string_view client, const ServerConfig& config,
                        std::string_view candidate);

  // True while `client` is refused.
  bool throttled(std::string_view client);
  // Counts one attempt of `client`; false (nothing counted) when its attempts are used up.
  bool record_attempt(std::string_view client);

 private:
  struct Window {
    std::uint64_t start = 0;
    int attempts = 0;
    // Held while one of this address's attempts is verified.
    std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
  };
  // The window of `client` now, begun afresh when the last one has ended. Under mu_.
  Window& window_of(std::string_view client, std::uint64_t now);
  void make_room(std::uint64_t now);

  Now now_;
  Verifier verify_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// The guard every server of the process shares, so failures on one listener count for all.
SignInGuard& process_sign_in_guard();

}  // namespace kel::server
