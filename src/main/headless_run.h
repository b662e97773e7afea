#pragma once
// The headless backup run ("--auto"): no window, no desktop shell. Returns the process's exit
// code.

#include <string>
#include <vector>

namespace kel::shell {

int run_headless(const std::vector<std::string>& args);

// Returns `code` once no index connection is open, waiting at most 180 seconds: an index save that
// outlasted its task's wait may still be writing, and ending the process under it would throw that
// work away. Both programs end through it.
int finish_process(int code);

}  // namespace kel::shell
