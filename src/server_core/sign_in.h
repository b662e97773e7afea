#pragma once
// Password sign-in for every LAN server (REST unlock and login, HTTP Basic of WebDAV and the share
// server). Two bounds protect the machine and the password:
// - at most two password verifications run at once in the whole process, since each Argon2id
//   verification takes tens of MiB and a burst of them would exhaust memory;
// - a client address that failed five times within a minute is refused, without verifying, for
//   the rest of that minute.
// The password itself is never logged, stored or echoed here.

#include <chrono>
#include <cstdint>
#include <functional>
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
  kThrottled,  // too many failures from this address: nothing was verified
};

// Whole seconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t unix_now_seconds();

// Verifies `candidate` against the hash stored in `config`, waiting for one of the process's two
// verification slots. False when no hash is stored. Constant-time in the password's content.
bool verify_password_limited(const ServerConfig& config, std::string_view candidate);

class SignInGuard {
 public:
  using Now = std::function<std::uint64_t()>;
  // Does the verification itself (tests count concurrency with it); the default is the real one.
  using Verifier = std::function<bool(const ServerConfig&, std::string_view)>;

  static constexpr int kMaxFailures = 5;
  static constexpr std::uint64_t kWindowSeconds = 60;
  // Addresses remembered at once; when full, windows that have ended are dropped first, then the
  // oldest window.
  static constexpr std::size_t kMaxClients = 4096;

  explicit SignInGuard(Now now = unix_now_seconds, Verifier verify = {});

  // The whole attempt: kThrottled when `client` is refused for now (nothing is verified);
  // otherwise verified through the process's two slots, and a failure counted for `client`.
  SignInOutcome attempt(std::string_view client, const ServerConfig& config,
                        std::string_view candidate);

  // True while `client` is refused.
  bool throttled(std::string_view client);
  // Counts one failed attempt of `client` (also for a refusal that needed no verification).
  void record_failure(std::string_view client);

 private:
  struct Window {
    std::uint64_t start = 0;
    int failures = 0;
  };
  void make_room(std::uint64_t now);

  Now now_;
  Verifier verify_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// The guard every server of the process shares, so failures on one listener count for all.
SignInGuard& process_sign_in_guard();

}  // namespace kel::server
