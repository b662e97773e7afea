/*
 * Decides whether a request's Host value names this machine. lan_host_accepted refreshes a
 * mutex-guarded list of names when it has aged, then host_names_this_machine trims the value,
 * splits off the port, tries the literal forms and last looks the name up. IP literals are judged
 * by form alone and are not compared with this machine's addresses. Both the stored names and the
 * value looked up are lower-cased, so the lookup is a plain equality test.
 */
#include "server_core/lan_host.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/net_interfaces.h"
#include "server_core/host_ties.h"

namespace kel::server {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // The length test stands before std::stoi, which would throw on a long run of digits. Leading
    // zeros pass: "001" counts as 1.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // "10.0.1" stops at three parts, and "10.0.0." fails earlier because its last part is empty.
  return parts == 4;
}

bool is_hex_group(std::string_view text) {
  return !text.empty() && text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// RFC 4291 text form: eight groups, or fewer around one "::", the last two possibly written as
// an IPv4 literal; a zone ("%25eth0") after it.
bool is_ipv6_literal(std::string_view text) {
  // The zone is cut off unchecked; without a '%' the whole text stays.
  text = text.substr(0, text.find('%'));
  if (text.empty()) return false;
  const auto gap = text.find("::");
  // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
    return false;
  int groups = 0;
  auto count = [&](std::string_view side, bool may_end_in_ipv4) {
    if (side.empty()) return true;
    while (true) {
      auto colon = side.find(':');
      std::string_view group = side.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_ipv4 && is_ipv4_literal(group)) {
        groups += 2;
        return true;
      }
      if (!is_hex_group(group)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      side.remove_prefix(colon + 1);
    }
  };
  if (gap == std::string_view::npos) return count(text, true) && groups == 8;
  // Both sides must be counted before `groups` is compared. The "::" has to stand for at least one
  // group, so seven written groups pass and eight do not; an empty side, as in "::1", adds none.
  return count(text.substr(0, gap), false) && count(text.substr(gap + 2), true) && groups < 8;
}

// The host part of a Host value without its ":port"; nothing when the port is malformed.
std::optional<std::string_view> without_port(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets is cut at its first colon: "fe80::1" leaves ":1" as the
    // port, which is not all digits, so it is refused.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // A bare trailing colon ("nas:") is accepted as no port. At most five digits reach std::stoi,
    // so it cannot overflow.
    if (!port.empty() &&
        (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535))
      return std::nullopt;
  }
  return host;
}

struct NameCache {
  std::mutex mu;
  std::vector<std::string> names;
  std::chrono::steady_clock::time_point read_at{};
  // Marks the first fill; `read_at` alone cannot, since a steady clock may itself be near zero
  // soon after boot.
  bool read = false;
};

constexpr auto kNamesKeptFor = std::chrono::seconds(5);

}  // namespace

std::vector<std::string> own_machine_names(std::string_view host_name,
                                           const std::vector<std::string>& search_domains) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    // Duplicates are dropped: host name "nas.local" yields "nas.local" and "nas", and the added
    // ".local" form is already there.
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(std::move(name));
  };
  const std::string full = lower(host_name);
  // No names are listed for these; host_names_this_machine accepts "localhost" without the list.
  if (full.empty() || full == "localhost") return out;
  const std::string short_name = full.substr(0, full.find('.'));
  add(full);
  add(short_name);
  add(short_name + ".local");
  for (const auto& domain : search_domains) add(short_name + "." + lower(domain));
  return out;
}

bool host_names_this_machine(std::string_view host, std::span<const std::string> own_names) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  auto bare = without_port(host);
  if (!bare || bare->empty()) return false;
  if (bare->front() == '[')
    return bare->back() == ']' && is_ipv6_literal(bare->substr(1, bare->size() - 2));
  if (is_ipv4_literal(*bare)) return true;
  std::string name = lower(*bare);
  // A lone "." becomes empty here and is refused by the emptiness test below.
  if (name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  return !name.empty() && std::find(own_names.begin(), own_names.end(), name) != own_names.end();
}

bool lan_host_accepted(const std::optional<std::string>& host) {
  if (!host) return true;
  static NameCache cache;
  // Held through the comparison as well, because another thread's refresh would replace the names
  // being searched.
  std::lock_guard lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!cache.read || now - cache.read_at >= kNamesKeptFor) {
    cache.names =
        own_machine_names(platform::machine_host_name(), platform::resolver_search_domains());
    cache.read_at = now;
    cache.read = true;
  }
  return host_names_this_machine(*host, cache.names);
}

std::string misdirected_request_text(std::uint16_t port) {
  return "This server answers only to this machine's own addresses: use http://" +
         detect_lan_ip().value_or(kNoLanAddress) + ":" + std::to_string(port) + "/";
}

}  // namespace kel::server
