/*
 * Connects the servers to the desktop machine by running the firewall tool, writing the login
 * autostart entry and picking an address to show for the LAN. The firewall part reports its
 * outcome only through the log, while autostart returns a status to its caller. The address choice
 * is a pure function over lists, and a thin wrapper feeds it the machine's real interfaces.
 */
#include "server_core/host_ties.h"

#include <chrono>
#include <system_error>

#include "commands/runtime.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shared/lan_log.h"
#include "shared/utf8.h"

namespace kel::server {
namespace {

LoggerContext context(const char* protocol) {
  LoggerContext c;
  c.protocol = protocol;
  c.path = "/";
  return c;
}

std::string dotted(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

bool is_private(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
}

bool usable(const platform::InterfaceAddress& a) {
  // The 127 range is tested besides the loopback flag, so such an address is skipped on whatever
  // interface it is configured.
  return a.up && !a.loopback && (a.ipv4 >> 24) != 127 && a.ipv4 != 0;
}

}  // namespace

void add_firewall_rule(bool enabled, std::uint16_t port, std::string_view label) {
  if (!enabled) return;
  const std::string port_text = std::to_string(port);
  platform::ProcessRequest request;
  request.program = "ufw";
  request.args = {"allow", port_text + "/tcp", "comment",
                  "kelVORANT_" + std::string(label) + "_" + port_text};
  request.timeout = std::chrono::seconds(10);
  platform::ProcessResult result = platform::run_process(request);
  // A program that never started has no exit status or error output to report, so this case is
  // handled first. A missing ufw is only a warning, while other start failures are logged as
  // errors.
  if (!result.started) {
    if (result.not_found) {
      lan_log(LogLevel::Warning,
              "Cannot execute firewall command for " + std::string(label) +
                  ": ufw is not installed",
              context("firewall"));
    } else {
      lan_log(LogLevel::Error,
              "Cannot execute firewall command for " + std::string(label) + ": " + result.error,
              context("firewall"));
    }
    return;
  }
  if (!result.succeeded()) {
    // A timeout gets its own text, and otherwise the tool's error output is made valid UTF-8
    // before it enters the log. Trailing line breaks are stripped to keep the entry on one line.
    std::string why = result.timed_out ? std::string("ufw did not finish within 10 seconds")
                                       : to_valid_utf8(result.stderr_text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    lan_log(LogLevel::Warning, "Firewall rule (ufw) for " + std::string(label) + " failed: " + why,
            context("firewall"));
    return;
  }
  lan_log(LogLevel::Info,
          "Firewall rule (ufw) configured for " + std::string(label) + " on port " + port_text,
          context("firewall"));
}

void schedule_firewall_rule(bool enabled, std::uint16_t port, std::string label) {
  if (!enabled) return;
  // The task owns its copy of the label, because it may run after this function has returned.
  commands::spawn_blocking(
      [port, label = std::move(label)] { add_firewall_rule(true, port, label); });
}

std::filesystem::path autostart_entry_path() {
  return platform::config_home_dir() / "autostart" / "kelVORANT.desktop";
}

std::string desktop_exec_value(std::string_view program) {
  // Quoting first (inside double quotes, " ` $ \ take a backslash), "%" doubled so it is no
  // field code, then the escapes every string value gets, which a reader undoes first.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // This second pass also doubles the backslashes the first one added. A dollar sign, already
  // written as \$, ends up as \\$, and a literal backslash in the path ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Status set_windows_autostart(bool enable) {
  std::string error;
  std::filesystem::path exe = platform::executable_path(error);
  if (exe.empty()) return make_error("Cannot get executable path: " + error);
  const std::string program = to_valid_utf8(exe.string());
  const auto entry = autostart_entry_path();

  if (!enable) {
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
    return ok_status();
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kelVORANT\n"
      "Comment=Start kelVORANT when you log in\n"
      "Exec=" + desktop_exec_value(program) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  // An existing directory is no error here. The file is written only if this step succeeds, and
  // either failure reaches the same error return.
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (!ec) ec = platform::replace_file_contents(entry, text);
  if (ec) return make_error("Failed to set auto-start: " + ec.message());
  lan_log(LogLevel::Info, "Auto-start (XDG autostart) enabled for " + program, context("service"));
  return ok_status();
}

std::optional<std::string> choose_lan_address(
    const std::vector<platform::InterfaceAddress>& addresses,
    const std::vector<std::string>& default_route_interfaces) {
  // The order of the route interfaces decides before the order of the addresses. An address found
  // here need not be private.
  for (const auto& iface : default_route_interfaces)
    for (const auto& a : addresses)
      if (a.interface == iface && usable(a)) return dotted(a.ipv4);
  // Without a usable default-route address, only private ranges qualify, so a public address on
  // some other interface is not offered.
  for (const auto& a : addresses)
    if (usable(a) && is_private(a.ipv4)) return dotted(a.ipv4);
  return std::nullopt;
}

std::optional<std::string> detect_lan_ip() {
  return choose_lan_address(platform::ipv4_interface_addresses(),
                            platform::default_route_interfaces());
}

}  // namespace kel::server
