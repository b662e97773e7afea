#pragma once
// Tests that mount and unmount run their body in a forked child with a mount namespace of its
// own, every mount in it private, so nothing they do reaches the machine or the other tests.

#include <functional>

namespace kel::testing {

// What a body returns, and run_in_mount_namespace answers, where mounting is not permitted.
inline constexpr int kMountingNotPermitted = 77;

// Runs `body` in such a child; with `private_run`, a fresh tmpfs lies on /run there (the drives a
// desktop mounts under /run/media then lie on it). Returns the body's result (0 for success), or
// kMountingNotPermitted when the namespace or /run cannot be made, or -1 when the child did not
// end normally (a crash, or an exception out of `body`).
int run_in_mount_namespace(const std::function<int()>& body, bool private_run = false);

}  // namespace kel::testing
