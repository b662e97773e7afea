/*
 * Checks SignInGuard, which verifies a password against the config and counts failures per client
 * address. Five failures within sixty seconds of the first one make further attempts kThrottled
 * until that window is over. The guard takes its clock and its verifier as arguments, so the tests
 * move time by hand and can count verifications without the cost of real hashing.
 */
#include "server_core/sign_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kel::server {
namespace {

struct FakeClock {
  std::uint64_t now = 1'000'000;
  // The returned function holds a pointer to this clock and reads it at each call, so the clock
  // must outlive the guard and must not be moved. Each test declares it before the guard for that
  // reason.
  SignInGuard::Now fn() {
    return [this] { return now; };
  }
};

ServerConfig with_password(std::string_view password) {
  ServerConfig c;
  c.password = hash_server_password(password);
  return c;
}

TEST(SignInGuard, RealHashAcceptsOnlyThePassword) {
  FakeClock clock;
  SignInGuard guard(clock.fn());
  ServerConfig c = with_password("s3cret");
  EXPECT_EQ(guard.attempt("10.0.0.1", c, "s3cret"), SignInOutcome::kAccepted);
  EXPECT_EQ(guard.attempt("10.0.0.1", c, "S3cret"), SignInOutcome::kRejected);
  EXPECT_EQ(guard.attempt("10.0.0.1", c, ""), SignInOutcome::kRejected);
  // Neither a missing nor an empty stored password may let an empty attempt in.
  ServerConfig none;
  EXPECT_EQ(guard.attempt("10.0.0.2", none, ""), SignInOutcome::kRejected);
  ServerConfig empty;
  empty.password = "";
  EXPECT_EQ(guard.attempt("10.0.0.2", empty, ""), SignInOutcome::kRejected);
}

TEST(SignInGuard, FiveFailuresInAMinuteRefuseTheRestOfThatMinute) {
  FakeClock clock;
  int verified = 0;
  SignInGuard guard(clock.fn(), [&](const ServerConfig&, std::string_view pw) {
    ++verified;
    return pw == "right";
  });
  ServerConfig c;
  c.password = "$argon2id$stand-in";

  struct Step {
    std::uint64_t at;  // seconds after the first failure
    const char* client;
    const char* password;
    SignInOutcome expected;
  };
  // The window is fixed by its first failure at second 0. At 59 it still holds, and at 60 the
  // count starts afresh.
  const Step steps[] = {
      {0, "a", "x", SignInOutcome::kRejected},
      {10, "a", "x", SignInOutcome::kRejected},
      {20, "a", "x", SignInOutcome::kRejected},
      {30, "a", "x", SignInOutcome::kRejected},
      {40, "a", "x", SignInOutcome::kRejected},
      // The sixth attempt is refused even with the right password, and not verified.
      {41, "a", "right", SignInOutcome::kThrottled},
      {59, "a", "x", SignInOutcome::kThrottled},
      // Another address is not affected.
      {59, "b", "right", SignInOutcome::kAccepted},
      // The minute that began with the first failure is over.
      {60, "a", "right", SignInOutcome::kAccepted},
  };
  const std::uint64_t base = clock.now;
  int expected_verified = 0;
  for (const Step& s : steps) {
    clock.now = base + s.at;
    EXPECT_EQ(guard.attempt(s.client, c, s.password), s.expected) << s.client << " at " << s.at;
    // A throttled attempt must not reach the verifier, so a blocked client costs no hashing. Of
    // the nine steps, seven are verified.
    if (s.expected != SignInOutcome::kThrottled) ++expected_verified;
    EXPECT_EQ(verified, expected_verified) << s.client << " at " << s.at;
  }
}

TEST(SignInGuard, FailuresSpreadOverMinutesNeverThrottle) {
  FakeClock clock;
  SignInGuard guard(clock.fn(), [](const ServerConfig&, std::string_view) { return false; });
  ServerConfig c;
  c.password = "$argon2id$stand-in";
  // Failures fall at 0, 13, 26, 39 and 52 seconds. The next comes at 65, after the window has
  // ended, so it opens a new one and is again only rejected.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(guard.attempt("a", c, "x"), SignInOutcome::kRejected) << i;
    clock.now += 13;  // at most five failures in any one window
  }
}

TEST(SignInGuard, FailuresWithoutAStoredPasswordCountToo) {
  FakeClock clock;
  SignInGuard guard(clock.fn());
  ServerConfig none;
  // An attempt against a server without a password is counted like a wrong one, so it uses up the
  // same allowance.
  for (int i = 0; i < SignInGuard::kMaxAttempts; ++i)
    EXPECT_EQ(guard.attempt("a", none, "x"), SignInOutcome::kRejected);
  EXPECT_EQ(guard.attempt("a", none, "x"), SignInOutcome::kThrottled);
}

TEST(SignInGuard, TableStaysBounded) {
  FakeClock clock;
  SignInGuard guard(clock.fn());
  // Overfills the table by ten addresses while the clock stands still, so no window can expire to
  // make room.
  for (std::size_t i = 0; i < SignInGuard::kMaxClients + 10; ++i)
    guard.record_attempt("client-" + std::to_string(i));
  // The newest address still counts; the oldest window made room.
  for (int i = 1; i < SignInGuard::kMaxAttempts; ++i) guard.record_attempt("newest");
  // The loop above recorded one attempt fewer than the limit; this one reaches it.
  guard.record_attempt("newest");
  EXPECT_TRUE(guard.throttled("newest"));
}

TEST(SignInGuard, AtMostTwoVerificationsRunAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  SignInGuard guard(unix_now_seconds, [&](const ServerConfig&, std::string_view) {
    int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless another thread has already stored a higher value. A failed
    // exchange reloads seen, so the comparison is made again with the current peak.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds each verification open long enough for the eight threads to overlap; otherwise a
    // missing limit could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return true;
  });
  ServerConfig c;
  c.password = "$argon2id$stand-in";
  std::vector<std::thread> threads;
  // Each thread has its own address, and i is captured by value because the loop goes on changing
  // it.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { guard.attempt("10.0.0." + std::to_string(i), c, "pw"); });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 2);
  // Shows that the verifier ran at all, without which the upper bound would prove nothing.
  EXPECT_GE(peak.load(), 1);
}

}  // namespace
}  // namespace kel::server
