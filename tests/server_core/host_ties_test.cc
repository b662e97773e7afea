/*
 * Tests the server's dealings with its host: picking the LAN address, opening the firewall,
 * starting at login and quoting the command for that. The address choice is checked first on
 * made-up interfaces, then on a real one in a private network namespace. The fixture points the
 * environment at a temporary folder, so that a scripted ufw stands in for the real tool, and
 * results are read back from the log and the files written there.
 */
#include "server_core/host_ties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/process.h"
#include "server_core/private_network.h"
#include "shared/lan_log.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::server {
namespace {

using testing::read_file;

// Puts the first part in the top byte: ip(10, 1, 2, 3) is 0x0A010203.
std::uint32_t ip(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

TEST(LanAddress, ChoosesTheDefaultRouteInterfaceThenPrivateRanges) {
  using A = platform::InterfaceAddress;
  // The first flag is false just for the interface that is down, the second true just for
  // loopback.
  const A lo{"lo", ip(127, 0, 0, 1), true, true};
  const A wifi{"wlan0", ip(192, 168, 1, 20), true, false};
  const A eth{"eth0", ip(10, 1, 2, 3), true, false};
  const A down{"eth1", ip(172, 16, 0, 9), false, false};
  const A pub{"eth2", ip(8, 8, 4, 4), true, false};
  const A link_local{"eth3", ip(169, 254, 1, 1), true, false};
  struct Case {
    std::vector<A> addresses;
    std::vector<std::string> routes;
    std::optional<std::string> expected;
  };
  // The interface of the default route wins even when a private address is listed before it, and
  // is the only way for a public address to be chosen. Without a route only private ranges count,
  // so link-local and public addresses give nothing. Loopback is refused even when it is named as
  // the route.
  const Case cases[] = {
      {{lo, wifi, eth}, {"eth0"}, "10.1.2.3"},
      {{lo, wifi, eth}, {}, "192.168.1.20"},
      {{lo, down}, {}, std::nullopt},
      {{lo, pub}, {}, std::nullopt},
      {{lo, pub}, {"eth2"}, "8.8.4.4"},
      {{lo, link_local}, {}, std::nullopt},
      {{lo}, {"lo"}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_lan_address(c.addresses, c.routes), c.expected);
}

TEST(LanAddress, FindsADummyInterfaceWithoutConnecting) {
  // Interfaces are added and deleted below, which must happen in the namespace PrivateNetwork
  // enters and not on the host's own network.
  KEL_REQUIRE_PRIVATE_NETWORK();
  auto ip_cmd = [](std::vector<std::string> args) {
    platform::ProcessRequest r;
    r.program = "ip";
    r.args = std::move(args);
    r.timeout = std::chrono::seconds(10);
    return platform::run_process(r).succeeded();
  };
  // A dummy interface, or one end of a veth pair where the dummy driver is missing.
  if (!ip_cmd({"link", "add", "kel0", "type", "dummy"}) &&
      !ip_cmd({"link", "add", "kel0", "type", "veth", "peer", "name", "kel1"}))
    GTEST_SKIP() << "no dummy or veth network interfaces here";
  ASSERT_TRUE(ip_cmd({"addr", "add", "192.168.77.5/24", "dev", "kel0"}));
  ASSERT_TRUE(ip_cmd({"link", "set", "kel0", "up"}));
  // No default route was added, so the address has to be found by its private range.
  EXPECT_EQ(detect_lan_ip(), "192.168.77.5");

  platform::ProcessRequest trace;
  trace.program = "strace";
  // strace writes its trace to standard error, which leaves the probe's own line alone on standard
  // output; -f follows threads and child processes too.
  trace.args = {"-f", "-e", "trace=connect", KEL_LAN_IP_PROBE};
  trace.timeout = std::chrono::seconds(30);
  auto traced = platform::run_process(trace);
  // Deleted before the outcome is looked at, so the skip below does not leave kel0 behind.
  ip_cmd({"link", "del", "kel0"});
  if (!traced.succeeded()) GTEST_SKIP() << "strace cannot trace here: " << traced.stderr_text;
  EXPECT_EQ(traced.stdout_text, "192.168.77.5\n");
  EXPECT_EQ(traced.stderr_text.find("connect("), std::string::npos) << traced.stderr_text;
}

class HostTiesTest : public ::testing::Test {
 protected:
  // PATH holds nothing but an empty folder, so ufw counts as not installed until fake_ufw writes
  // one, and the host's real ufw cannot be reached.
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    dir_.mkdir("bin");
    env_.set("PATH", (dir_ / "bin").string());
  }
  std::string lan_log_text() const { return read_file(lan_log_path()); }
  // The script runs with the reduced PATH, so a body must keep to shell builtins such as printf,
  // echo and exit.
  void fake_ufw(std::string_view body) const {
    auto p = dir_.write("bin/ufw", "#!/bin/sh\n" + std::string(body));
    ::chmod(p.c_str(), 0755);
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its values point into.
  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(HostTiesTest, FirewallRuleRunsUfwWithItsArguments) {
  // "$*" joins the arguments with spaces, so the file holds the whole command line as one line.
  fake_ufw("printf '%s\\n' \"$*\" > '" + (dir_ / "bin/args").string() + "'\n");
  add_firewall_rule(true, 8082, "SMB");
  EXPECT_EQ(read_file(dir_ / "bin/args"), "allow 8082/tcp comment kelVORANT_SMB_8082\n");
  EXPECT_NE(lan_log_text().find("Firewall rule (ufw) configured for SMB on port 8082"),
            std::string::npos);
}

TEST_F(HostTiesTest, FirewallOutcomes) {
  // Must come first: the check that no log exists would fail after either of the later calls.
  add_firewall_rule(false, 8080, "HTTP");
  EXPECT_FALSE(std::filesystem::exists(lan_log_path()));  // no process, no entry

  add_firewall_rule(true, 8080, "HTTP");
  EXPECT_NE(lan_log_text().find("[WARN]"), std::string::npos);
  EXPECT_NE(lan_log_text().find("Cannot execute firewall command for HTTP: ufw is not installed"),
            std::string::npos);

  fake_ufw("echo 'ERROR: need root' >&2\nexit 1\n");
  // The log keeps the earlier entries, so this call uses a service name of its own to be told
  // apart.
  add_firewall_rule(true, 9999, "Photos");
  EXPECT_NE(lan_log_text().find("Firewall rule (ufw) for Photos failed: ERROR: need root"),
            std::string::npos);
}

TEST_F(HostTiesTest, AutostartEntryIsWrittenValidAndRemoved) {
  ASSERT_TRUE(set_windows_autostart(true).ok());
  const auto entry = dir_ / "config/autostart/kelVORANT.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  std::string text = read_file(entry);
  EXPECT_NE(text.find("Exec=\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);

  platform::ProcessRequest validate;
  // An absolute path, because PATH no longer leads to the system's tools.
  validate.program = "/usr/bin/desktop-file-validate";
  validate.args = {entry.string()};
  validate.timeout = std::chrono::seconds(30);
  auto result = platform::run_process(validate);
  // Where the validator is not installed it does not start, and this check is left out.
  if (result.started) {
    EXPECT_TRUE(result.succeeded()) << result.stdout_text << result.stderr_text;
  }
  EXPECT_NE(lan_log_text().find("Auto-start (XDG autostart) enabled for "), std::string::npos);

  ASSERT_TRUE(set_windows_autostart(true).ok());  // again: one entry
  ASSERT_TRUE(set_windows_autostart(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(set_windows_autostart(false).ok());  // nothing to remove is fine
}

TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two layers of escaping apply. Quoting puts a backslash before a quote, dollar sign, backtick
  // or backslash, and the desktop file's string rules then double each backslash. One quote thus
  // becomes two backslashes and a quote, and one backslash becomes four. A percent sign is doubled
  // because a single one starts a field code.
  const Case cases[] = {
      {"/opt/kel/kelvorant", R"("/opt/kel/kelvorant")"},
      {"/opt/my apps/kel", R"("/opt/my apps/kel")"},
      {"/opt/100%/kel", R"("/opt/100%%/kel")"},
      {"/opt/a\"b/kel", R"("/opt/a\\"b/kel")"},
      {"/opt/$x`y/kel", R"("/opt/\\$x\\`y/kel")"},
      {"/opt/a\\b/kel", R"("/opt/a\\\\b/kel")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
}

}  // namespace
}  // namespace kel::server
