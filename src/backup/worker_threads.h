#pragma once
// Starting a task's helper threads.

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace kel::backup {

// Starts up to `count` threads running `work`; fewer when the system refuses more, so callers
// must get their work done with however many they get (the calling thread included).
inline std::vector<std::thread> start_threads(unsigned count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  return threads;
}

}  // namespace kel::backup
