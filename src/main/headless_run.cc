#include "main/headless_run.h"

#include <cstdio>

namespace kel::shell {

int run_headless(const std::vector<std::string>&) {
  std::fputs("kelVORANT: the headless backup run (--auto) is not available in this build yet.\n",
             stderr);
  return 1;
}

}  // namespace kel::shell
