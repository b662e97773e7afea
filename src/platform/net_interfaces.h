#pragma once
// What the machine knows about its own network addresses, read from the kernel alone: no packet is
// sent and no connection is opened to learn them.

#include <cstdint>
#include <string>
#include <string_view>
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

// The machine's host name as the kernel holds it (uname); empty when it cannot be read.
std::string machine_host_name();

// The domains the system resolver appends to a short name: the "search" and "domain" lines of
// /etc/resolv.conf, in file order, without repeats and without a trailing dot.
std::vector<std::string> resolver_search_domains();
// The same, read from the text of a resolv.conf file.
std::vector<std::string> search_domains_in(std::string_view resolv_conf);

}  // namespace kel::platform
