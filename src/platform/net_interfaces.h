#pragma once
// What the machine knows about its own network addresses, read from the kernel alone: no packet is
// sent and no connection is opened to learn them.

#include <cstdint>
#include <string>
#include <vector>

namespace kel::platform {

struct InterfaceAddress {
  std::string interface;  // "eth0", "wlp2s0", ...
  std::uint32_t ipv4 = 0;  // host byte order
  bool up = false;
  bool loopback = false;
};

// Every IPv4 address of every interface (getifaddrs), in the kernel's order. Empty on failure.
std::vector<InterfaceAddress> ipv4_interface_addresses();

// Names of the interfaces that carry an IPv4 default route (/proc/net/route), in table order.
std::vector<std::string> default_route_interfaces();

}  // namespace kel::platform
