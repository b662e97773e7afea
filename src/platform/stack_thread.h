#pragma once
// A thread with a stack of a chosen size, started and joined at once; for work whose recursion
// depth needs more than the default stack.

#include <cstddef>
#include <functional>

namespace kel::platform {

// Runs `fn` on a new thread with `stack_bytes` of stack and waits for it to finish. Returns false
// (and never runs `fn`) when such a thread cannot be created.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace kel::platform
