#pragma once
// Which Host a LAN server answers to. A page on another site can point its own name at this
// machine (DNS rebinding); the browser then sends that name in Host and takes the server for the
// page's own origin. A request that names this machine by an IP literal, "localhost" or one of
// the machine's own names cannot come from such a page, so only those are served.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::server {

// The names this machine goes by, lower-case: its host name, the short name (up to the first
// dot), the short name with ".local" (mDNS), and the short name with each of `search_domains`.
std::vector<std::string> own_machine_names(std::string_view host_name,
                                           const std::vector<std::string>& search_domains);

// True when `host` (a Host header's value) is an IPv4 literal, a bracketed IPv6 literal,
// "localhost", or one of `own_names`; names compare without regard to case and with one trailing
// dot ignored; each may carry ":port". Anything else, the empty text included, is false.
bool host_names_this_machine(std::string_view host, std::span<const std::string> own_names);

// The check every LAN listener makes before routing, with this machine's names (read again at
// most every few seconds, so a renamed machine or a new network is picked up). A request without
// Host passes: browsers always send one, so its absence never comes from a page.
bool lan_host_accepted(const std::optional<std::string>& host);

// The one-line text of the 421 reply: where the server listening on `port` is reached.
std::string misdirected_request_text(std::uint16_t port);

}  // namespace kel::server
