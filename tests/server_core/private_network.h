#pragma once
// Server tests run in a private network namespace, entered once before the first test: the fixed
// ports never collide with anything on the machine and nothing leaves it.

#include <gtest/gtest.h>

namespace kel::testing {

// True when the process is in its own network namespace with loopback up.
bool in_private_network();

#define KEL_REQUIRE_PRIVATE_NETWORK()                                              \
  do {                                                                             \
    if (!::kel::testing::in_private_network())                                     \
      GTEST_SKIP() << "needs a private network namespace (run as root)";           \
  } while (0)

}  // namespace kel::testing
