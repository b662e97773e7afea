#include "server_core/sign_in.h"

#include <algorithm>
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

}  // namespace

std::uint64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool verify_password_limited(const ServerConfig& config, std::string_view candidate) {
  if (!config.password || config.password->empty()) return false;
  SlotHold hold;
  return verify_server_password(config, candidate);
}

SignInGuard::SignInGuard(Now now, Verifier verify)
    : now_(std::move(now)), verify_(std::move(verify)) {}

SignInOutcome SignInGuard::attempt(std::string_view client, const ServerConfig& config,
                                   std::string_view candidate) {
  if (throttled(client)) return SignInOutcome::kThrottled;
  bool ok = false;
  if (config.password && !config.password->empty()) {
    if (verify_) {
      SlotHold hold;
      ok = verify_(config, candidate);
    } else {
      ok = verify_password_limited(config, candidate);
    }
  }
  if (ok) return SignInOutcome::kAccepted;
  record_failure(client);
  return SignInOutcome::kRejected;
}

bool SignInGuard::throttled(std::string_view client) {
  const std::uint64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(client));
  if (it == windows_.end()) return false;
  const Window& w = it->second;
  return w.failures >= kMaxFailures && now < w.start + kWindowSeconds;
}

void SignInGuard::record_failure(std::string_view client) {
  const std::uint64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(client));
  if (it == windows_.end()) {
    make_room(now);
    it = windows_.emplace(std::string(client), Window{now, 0}).first;
  }
  Window& w = it->second;
  if (now >= w.start + kWindowSeconds || now < w.start) w = Window{now, 0};
  ++w.failures;
}

void SignInGuard::make_room(std::uint64_t now) {
  if (windows_.size() < kMaxClients) return;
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
