/*
 * Collects facts about the machine's network: IPv4 addresses per interface, interfaces with a
 * default route, the host name and the resolver's search domains. The data comes from getifaddrs,
 * uname, /proc/net/route and /etc/resolv.conf. When a source cannot be read the result is empty,
 * with no error reported. Parsing resolver text is separate from reading the file, so it works on
 * any string.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kel::platform {

std::vector<InterfaceAddress> ipv4_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr)
      continue;
    InterfaceAddress a;
    a.interface = it->ifa_name;
    a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> default_route_interfaces() {
  std::vector<std::string> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    // The table holds addresses in hexadecimal; a zero destination with a zero mask matches every
    // address, which makes it the default route. An interface with two such routes is listed
    // twice.
    if (destination == "00000000" && mask == "00000000") out.push_back(iface);
  }
  return out;
}

std::string machine_host_name() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

std::vector<std::string> search_domains_in(std::string_view resolv_conf) {
  std::vector<std::string> out;
  while (!resolv_conf.empty()) {
    auto end = resolv_conf.find('\n');
    std::string_view line = resolv_conf.substr(0, end);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would not end.
    resolv_conf.remove_prefix(end == std::string_view::npos ? resolv_conf.size() : end + 1);
    // Cuts a comment off wherever it starts; without '#' or ';' the npos count keeps the whole
    // line.
    line = line.substr(0, line.find_first_of("#;"));
    std::vector<std::string_view> words;
    while (!line.empty()) {
      auto start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto stop = line.find_first_of(" \t\r");
      words.push_back(line.substr(0, stop));
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    // Domains from all matching lines are gathered in order of appearance.
    if (words.empty() || (words[0] != "search" && words[0] != "domain")) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string domain(words[i]);
      while (!domain.empty() && domain.back() == '.') domain.pop_back();
      // Trailing dots are gone by now, so "lan." and "lan" are stored once, and a lone "." is
      // dropped. The comparison is case-sensitive.
      if (!domain.empty() && std::find(out.begin(), out.end(), domain) == out.end())
        out.push_back(std::move(domain));
    }
  }
  return out;
}

std::vector<std::string> resolver_search_domains() {
  std::ifstream in("/etc/resolv.conf");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return search_domains_in(text.str());
}

}  // namespace kel::platform
