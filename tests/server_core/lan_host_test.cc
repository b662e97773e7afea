/*
 * Tests which Host values count as this machine, the check that keeps a foreign name pointing at
 * the server from being accepted. own_machine_names builds the list of names from the host name
 * and search domains, and host_names_this_machine compares a Host value with it. lan_host_accepted
 * is tried on the running machine's real name, and search_domains_in on sample resolver text.
 */
#include "server_core/lan_host.h"

#include <gtest/gtest.h>

#include "platform/net_interfaces.h"

namespace kel::server {
namespace {

TEST(LanHost, OwnNamesAreTheHostNameWithLocalAndTheSearchDomains) {
  EXPECT_EQ(own_machine_names("NAS", {"home.arpa", "corp.example."}),
            (std::vector<std::string>{"nas", "nas.local", "nas.home.arpa", "nas.corp.example"}));
  // A dotted host name also yields its first label, alone and with .local. The search domain would
  // give the full name again, and it is listed once.
  EXPECT_EQ(own_machine_names("nas.corp.example", {"corp.example"}),
            (std::vector<std::string>{"nas.corp.example", "nas", "nas.local"}));
  EXPECT_TRUE(own_machine_names("", {"home.arpa"}).empty());
}

TEST(LanHost, OnlyLiteralsLocalhostAndOwnNamesAreAccepted) {
  const std::vector<std::string> own = own_machine_names("nas", {"home.arpa"});
  struct Case {
    const char* host;
    bool accepted;
  };
  // Case, outer spaces, a trailing dot and an empty port are tolerated. An own name must match as
  // a whole, so it does not count as the start or end of a longer one. A port must be a number of
  // at most 65535, and IPv6 needs closed brackets, at most eight groups and one "::".
  const Case cases[] = {
      {"192.168.1.20", true},
      {"192.168.1.20:8080", true},
      {"10.0.0.1:", true},
      {"[fe80::1]:8081", true},
      {"[::ffff:192.168.1.2]", true},
      {"[2001:db8::1%25eth0]", true},
      {"localhost", true},
      {"LOCALHOST.:9999", true},
      {"nas", true},
      {"NAS.local:8080", true},
      {"nas.home.arpa", true},
      {"nas.home.arpa.", true},
      {" nas:8082 ", true},
      {"", false},
      {":8080", false},
      {"evil.example", false},
      {"nas.evil.example", false},
      {"evil.nas", false},
      {"192.168.1.20.evil.example", false},
      {"192.168.1", false},
      {"192.168.1.256", false},
      {"0x7f.0.0.1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[nas]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1::2::3]", false},
      {"nas:http", false},
      {"nas:99999", false},
      {"localhost.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_names_this_machine(c.host, own), c.accepted) << c.host;
}

TEST(LanHost, TheMachinesOwnNameAndAMissingHostPass) {
  const std::string host = platform::machine_host_name();
  ASSERT_FALSE(host.empty());
  EXPECT_TRUE(lan_host_accepted(host));
  EXPECT_TRUE(lan_host_accepted(host + ".local:8080"));
  // An absent Host passes, whereas the table above refuses an empty one.
  EXPECT_TRUE(lan_host_accepted(std::nullopt));
  EXPECT_FALSE(lan_host_accepted(std::string("evil.example")));
}

TEST(ResolverSearchDomains, SearchAndDomainLinesInFileOrder) {
  const char* text =
      "# generated\n"
      "nameserver 10.0.0.1\n"
      "domain home.arpa\n"
      "search corp.example. home.arpa  lab.example # comment\n"
      "  search\tinner.example\n"
      "options ndots:2\n"
      "searchx not.this\n";
  // The domain line adds to the search lines instead of replacing them. The trailing dot and the
  // comment are dropped, leading spaces and tabs are accepted, and "searchx" is not taken for
  // "search".
  EXPECT_EQ(
      platform::search_domains_in(text),
      (std::vector<std::string>{"home.arpa", "corp.example", "lab.example", "inner.example"}));
  EXPECT_TRUE(platform::search_domains_in("").empty());
}

}  // namespace
}  // namespace kel::server
