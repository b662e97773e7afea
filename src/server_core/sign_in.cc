/*
 * Checks sign-in passwords under two limits: a process-wide semaphore on running verifications and
 * a per-address count of attempts in a time window. An attempt is counted under the guard's mutex,
 * verified with that mutex released, and given back under it again if the password matched. The
 * mutex covers the window map alone, so a slow verification for one address does not stop others
 * from being counted or refused. Each window also carries its own mutex, which puts the attempts
 * of one address in a row.
 */
#include "server_core/sign_in.h"

#include <algorithm>
#include <atomic>
#include <semaphore>

namespace kel::server {
namespace {

std::counting_semaphore<2>& verification_slots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

// Holds one verification slot for its lifetime.
class SlotHold {
 public:
  SlotHold() { verification_slots().acquire(); }
  ~SlotHold() { verification_slots().release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

std::atomic<std::uint64_t>& checks_started() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

}  // namespace

std::uint64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool verify_password_limited(const ServerConfig& config, std::string_view candidate) {
  // Answered before a slot is taken, so a server without a password neither waits nor adds to the
  // count of started checks.
  if (!config.password || config.password->empty()) return false;
  SlotHold hold;
  checks_started().fetch_add(1);
  return verify_server_password(config, candidate);
}

std::uint64_t password_checks_started() { return checks_started().load(); }

SignInGuard::SignInGuard(Now now, Verifier verify)
    : now_(std::move(now)), verify_(std::move(verify)) {}

// Counting comes before the check for a stored password, so attempts against a server without one
// use up the window too and are not given back.
SignInOutcome SignInGuard::attempt(std::string_view client, const ServerConfig& config,
                                   std::string_view candidate) {
  std::shared_ptr<std::mutex> turn;
  std::uint64_t window_start = 0;
  {
    const std::uint64_t now = now_();
    std::lock_guard lock(mu_);
    Window& w = window_of(client, now);
    if (w.attempts >= kMaxAttempts) return SignInOutcome::kThrottled;
    ++w.attempts;
    // The copied pointer keeps this mutex alive even if make_room erases the window while the
    // attempt is waiting or verifying.
    turn = w.turn;
    window_start = w.start;
  }
  if (!config.password || config.password->empty()) return SignInOutcome::kRejected;
  bool ok = false;
  {
    // Taken before the slot: a waiting attempt of the same address then holds no slot. In the
    // reverse order two attempts from one address could occupy both.
    std::lock_guard mine(*turn);
    if (verify_) {
      SlotHold hold;
      checks_started().fetch_add(1);
      ok = verify_(config, candidate);
    } else {
      ok = verify_password_limited(config, candidate);
    }
  }
  if (!ok) return SignInOutcome::kRejected;
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(client));
  // The attempt is given back only to the window that counted it. If it was counted in the window
  // begun at 100 and a new one began at 165, the starts differ and the new count stays untouched.
  if (it != windows_.end() && it->second.start == window_start && it->second.attempts > 0)
    --it->second.attempts;
  return SignInOutcome::kAccepted;
}

SignInGuard::Window& SignInGuard::window_of(std::string_view client, std::uint64_t now) {
  auto it = windows_.find(std::string(client));
  if (it == windows_.end()) {
    make_room(now);
    it = windows_.emplace(std::string(client), Window{}).first;
    it->second.start = now;
  }
  Window& w = it->second;
  // A window begun at 100 still holds at 159 and ends at 160. A clock set back before the start
  // also ends it, or the address could stay refused until the clock caught up.
  if (now >= w.start + kWindowSeconds || now < w.start) {
    w.start = now;
    w.attempts = 0;  // the turn stays: an attempt of the last window may still be running
  }
  return w;
}

bool SignInGuard::throttled(std::string_view client) {
  const std::uint64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(client));
  if (it == windows_.end()) return false;
  const Window& w = it->second;
  // Reads without window_of, so asking about an address neither creates a window nor evicts
  // another one.
  return w.attempts >= kMaxAttempts && now < w.start + kWindowSeconds;
}

bool SignInGuard::record_attempt(std::string_view client) {
  const std::uint64_t now = now_();
  std::lock_guard lock(mu_);
  Window& w = window_of(client, now);
  if (w.attempts >= kMaxAttempts) return false;
  ++w.attempts;
  return true;
}

void SignInGuard::make_room(std::uint64_t now) {
  if (windows_.size() < kMaxClients) return;
  // The full scan runs only when the map is at its limit.
  std::erase_if(windows_, [&](const auto& kv) {
    return now >= kv.second.start + kWindowSeconds || now < kv.second.start;
  });
  if (windows_.size() < kMaxClients) return;
  auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
    return a.second.start < b.second.start;
  });
  windows_.erase(oldest);
}

SignInGuard& process_sign_in_guard() {
  static SignInGuard guard;
  return guard;
}

}  // namespace kel::server
