#include "server_core/private_network.h"

#include <sched.h>

#include "platform/process.h"

namespace kel::testing {
namespace {

bool g_private = false;

// Entered from a global environment, before any test (and any thread pool) starts.
class PrivateNetwork final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) return;
    platform::ProcessRequest up;
    up.program = "ip";
    up.args = {"link", "set", "lo", "up"};
    up.timeout = std::chrono::seconds(10);
    g_private = platform::run_process(up).succeeded();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

bool in_private_network() { return g_private; }

}  // namespace kel::testing
