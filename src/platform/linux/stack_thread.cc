/*
 * Runs a callable on a new pthread with a chosen stack size and blocks the caller until it
 * returns.
 */
#include "platform/stack_thread.h"

#include <pthread.h>

namespace kel::platform {
namespace {

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, trampoline,
                            const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  // False therefore means `fn` never ran.
  if (!ok) return false;
  // The thread uses the caller's `fn` by address, so it must end before this returns.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace kel::platform
