// The command lines of arping and ndisc6 as the Ethernet tests start them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/ethernet/source/eth_resolver.h"

namespace {

// Copies each word of the argv array up to its terminating null pointer, so a whole command line
// compares as one vector.
std::vector<std::string> words(const ETH_RESOLVER_ARGV_TYPE &a) {
  std::vector<std::string> out;
  for (const char *const *p = a.apcArgv; *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

TEST(EthResolver, CommandLines) {
  ETH_RESOLVER_ARGV_TYPE a;
  IP_ADDR_NUMB_TYPE own, gw;
  ip_addr_str_to_numb(&own, "192.0.2.1");
  ip_addr_str_to_numb(&gw, "192.0.2.254");
  // The number passed after the argv appears as the value of -Y (10 here), while the source and
  // target addresses come out in dotted form.
  ASSERT_TRUE(eth_arping_argv(&a, 10, "tgd0", own, gw));
  EXPECT_EQ(words(a), (std::vector<std::string>{"arping", "-q", "-c", "3", "-I", "tgd0", "-s", "192.0.2.1", "-Y", "10",
                                                 "-Z", "0", "192.0.2.254"}));
  IPV6_ADDR_NUMB_TYPE dst;
  ipv6_addr_str_to_numb(&dst, "2001:db8:1::2");
  // ndisc6 gets its target written out in full, so 2001:db8:1::2 becomes eight four-digit groups,
  // and the interface name comes last.
  ASSERT_TRUE(eth_ndisc6_argv(&a, 0, "eth0.100", dst));
  EXPECT_EQ(words(a), (std::vector<std::string>{"ndisc6", "-1", "-q", "-i", "-r", "3", "-t", "0", "-Z", "0",
                                                 "2001:0db8:0001:0000:0000:0000:0000:0002", "eth0.100"}));
}

// Interface names go into the command line only when fit; a refused one leaves no words behind.
TEST(EthResolver, InterfaceNamesAreChecked) {
  IP_ADDR_NUMB_TYPE any{};
  IPV6_ADDR_NUMB_TYPE any6{};
  // Refused names: empty, dot-only, ones with spaces, shell or path characters, and a 16-character
  // one, while 15 characters still pass.
  for (const char *bad : {"", ".", "..", "eth 0", "-I;x", "eth0/1", "abcdefghijklmnop", "a$b"}) {
    SCOPED_TRACE(bad);
    ETH_RESOLVER_ARGV_TYPE a;
    EXPECT_FALSE(eth_arping_argv(&a, 1, bad, any, any));
    // A refusal must leave the argv empty, so its first slot is null.
    EXPECT_EQ(a.apcArgv[0], nullptr);
    EXPECT_FALSE(eth_ndisc6_argv(&a, 1, bad, any6));
  }
  EXPECT_FALSE(eth_resolver_interface_ok(nullptr));
  EXPECT_TRUE(eth_resolver_interface_ok("abcdefghijklmno"));
  // A leading hyphen, an underscore and a dot are accepted.
  EXPECT_TRUE(eth_resolver_interface_ok("-ab_c.1"));
}

}  // namespace
