// The DHCPv6 client's configuration text for the kinds of line: the mode line by the M flag, the
// prefix on the WAN side and router mode, and the options each kind asks for.
#include <gtest/gtest.h>

#include <string>

#include "networking/ip/ipv6_line/ip_module_ipv6.h"

namespace {

IPV6_DHCPC_CONF_TYPE base() {
  IPV6_DHCPC_CONF_TYPE c{};
  c.pcScript = "/etc/dibbler/client.sh";
  c.pcIfName = "eth0";
  c.bRapidCommit = 1;
  c.boManaged = 1;
  return c;
}

std::string head(unsigned rapid) {
  return "script \"/etc/dibbler/client.sh\"\nduid-type duid-llt\nrapid-commit " + std::to_string(rapid) +
         "\ninactive-mode\nlog-level 8\niface \"eth0\" {\n";
}

TEST(Dhcpv6Conf, ManagedLineAsksForAnAddress) {
  EXPECT_EQ(ipv6_dhcpc_conf_text(base()), head(1) + " ia\n option 16 hex 0x00000000\n option dns-server\n}\n");
  IPV6_DHCPC_CONF_TYPE retry = base();
  retry.bRapidCommit = 0;
  retry.dwVendorNumber = 0x0000abcd;
  EXPECT_EQ(ipv6_dhcpc_conf_text(retry), head(0) + " ia\n option 16 hex 0x0000abcd\n option dns-server\n}\n");
}

// An ISP-box line of ip_ctrl names itself by the box's enterprise number and identifier byte; the
// number is also the one of option 16, whatever the line's own setting.
TEST(Dhcpv6Conf, IspBoxLineUsesTheBoxEnterpriseNumber) {
  IPV6_DHCPC_CONF_TYPE c = base();
  c.dwVendorNumber = 0x0000abcd;
  c.boDuidEn = 1;
  c.dwDuidEnterprise = 3561;
  c.bDuidIdentifier = 0x2a;
  EXPECT_EQ(ipv6_dhcpc_conf_text(c), "script \"/etc/dibbler/client.sh\"\nduid-type duid-en 3561 0x2a\nrapid-commit 1\n"
                                     "inactive-mode\nlog-level 8\niface \"eth0\" {\n ia\n option 16 hex 0x00000de9\n"
                                     " option dns-server\n}\n");
}

struct ModeCase {
  const char *name;
  uint8_t managed, prefix_on_wan, router, extended;
  const char *mode_line;
};

TEST(Dhcpv6Conf, ModeLine) {
  const ModeCase cases[] = {
      {"M, plain", 1, 0, 0, 0, " ia\n"},
      {"M, prefix on WAN", 1, 1, 0, 0, " pd\n"},
      {"M, router mode", 1, 0, 1, 0, " pd\n"},
      {"M, extended options", 1, 0, 0, 1, " stateless\n"},
      {"O only", 0, 0, 0, 0, "stateless\n"},
      {"O only, prefix on WAN", 0, 1, 0, 0, "stateless\n"},
      {"O only, router mode", 0, 0, 1, 0, "pd\n"},
  };
  for (const ModeCase &m : cases) {
    IPV6_DHCPC_CONF_TYPE c = base();
    c.boManaged = m.managed;
    c.boPrefixOnWan = m.prefix_on_wan;
    c.boRouterMode = m.router;
    c.boExtendedOptions = m.extended;
    const std::string t = ipv6_dhcpc_conf_text(c);
    EXPECT_EQ(t.substr(head(1).size(), std::string(m.mode_line).size()), m.mode_line) << m.name;
  }
}

TEST(Dhcpv6Conf, OptionsOfDsLiteExtendedAndMapE) {
  IPV6_DHCPC_CONF_TYPE c = base();
  c.boAftrWanted = 1;
  c.boExtendedOptions = 1;
  c.boMapE = 1;
  EXPECT_EQ(ipv6_dhcpc_conf_text(c), head(1) +
                                         " stateless\n option 16 hex 0x00000000\n option dns-server\n option aftr\n"
                                         " option vendor-spec\n option ntp-server\n option 31 address-list\n"
                                         " option 67 address\n option 56 address\n option 82 hex\n option 83 hex\n"
                                         " option 94 hex\n}\n");
}

}  // namespace
