// Prints what detect_lan_ip finds, so a test can watch its system calls under strace.
#include <cstdio>

#include "server_core/host_ties.h"

int main() {
  auto ip = kel::server::detect_lan_ip();
  std::printf("%s\n", ip ? ip->c_str() : "none");
  return 0;
}
