/*
 * Saves a variable's current value before each change; the destructor puts the saved values back.
 */
#include "support/env_guard.h"

#include <cstdlib>

namespace kel::testing {

EnvGuard::~EnvGuard() {
  // Newest first, so a name set twice ends at its value from before the first set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

void EnvGuard::remember(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Copied, as a later setenv may invalidate `v`; nullopt means unset, not empty.
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

}  // namespace kel::testing
