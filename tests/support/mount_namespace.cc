/*
 * Forks a child that detaches its mounts from the machine's, runs the test body there and hands
 * the body's small integer back to the parent as a process exit code.
 */
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kel::testing {

int run_in_mount_namespace(const std::function<int()>& body, bool private_run) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (private_run && ::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0))
      ::_exit(kMountingNotPermitted);
    // The child must never return into the test runner, whatever the body does.
    int result = -1;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result < 0 ? 125 : result);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A negative result or an exception leaves the child as 125, so a body must not use 125 for an
  // answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kel::testing
