#pragma once
// The headless backup run ("--auto"): no window, no desktop shell. Returns the process's exit
// code.

#include <string>
#include <vector>

namespace kel::shell {

int run_headless(const std::vector<std::string>& args);

}  // namespace kel::shell
