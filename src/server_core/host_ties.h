#pragma once
// What ties the LAN servers to the machine: a firewall opening for a server's port (ufw), the
// application's autostart entry, and the address other machines on the LAN reach this one by.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_interfaces.h"
#include "shared/result.h"

namespace kel::server {

// Runs `ufw allow <port>/tcp comment kelVORANT_<label>_<port>` (10 s limit, argv only, never
// through sudo or pkexec) when `enabled`; the outcome goes to the LAN log only. Blocks: callers on
// the dispatcher thread use schedule_firewall_rule.
void add_firewall_rule(bool enabled, std::uint16_t port, std::string_view label);
// add_firewall_rule on the blocking pool; returns at once.
void schedule_firewall_rule(bool enabled, std::uint16_t port, std::string label);

// Writes (temporary file, then rename) or removes "$XDG_CONFIG_HOME/autostart/kelVORANT.desktop".
// Removing an entry that is not there is success.
Status set_windows_autostart(bool enable);
// Where that entry lives.
std::filesystem::path autostart_entry_path();
// The Exec= value that starts exactly `program`, quoted and escaped by the Desktop Entry rules.
std::string desktop_exec_value(std::string_view program);

// The LAN address among `addresses`: an up, non-loopback IPv4 address, from an interface that
// carries a default route first, then from the private ranges; none otherwise.
std::optional<std::string> choose_lan_address(
    const std::vector<platform::InterfaceAddress>& addresses,
    const std::vector<std::string>& default_route_interfaces);
// choose_lan_address on this machine. Opens no connection and sends nothing.
std::optional<std::string> detect_lan_ip();

// What the connection details show when detect_lan_ip finds nothing.
inline constexpr const char* kNoLanAddress = "127.0.0.1";

}  // namespace kel::server
