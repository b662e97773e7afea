// Serves one folder with a File Browser REST instance (writable, unlocked, no console) on a
// port, until its standard input closes. The LAN bench measures the transfer routes with it.
//
//   rest_bench_server <folder> <port>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "rest_api/rest_instance.h"
#include "server_core/server_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rest_bench_server <folder> <port>\n";
    return 2;
  }
  kel::rest::RestInstanceOptions options;
  options.config = kel::server::default_server_config();
  options.config.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  options.config.read_only = false;
  options.config.locked = false;
  options.root = argv[1];
  options.console = false;
  auto instance = std::make_shared<kel::rest::RestInstance>(std::move(options));
  if (auto started = instance->start(); !started.ok()) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  instance->stop();
  return 0;
}
