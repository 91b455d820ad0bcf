// The IPv4 module's readers and arithmetic on their own: the DHCP client script's lease fields
// and the MAP-E derivation (the numbers worked out by hand from the rule and the delegated prefix).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"
#include "networking/ip/ip_ctrl/ip_ctrl.h"

namespace {

// A MSG_2_APPL with the fields as the script sends them.
struct Appl {
  LX_MSG_TYPE *m;
  explicit Appl(const std::vector<std::string> &fields) {
    m = create_msg(MSG_2_APPL, static_cast<uint16_t>(1 + 40 * MSG_2_APPL_FIELD_SIZE));
    for (size_t k = 0; k < fields.size(); ++k) {
      memcpy(msg_bytes(m) + MSG_2_APPL_FIELD_OFFSET + k * MSG_2_APPL_FIELD_SIZE, fields[k].c_str(), fields[k].size());
    }
  }
  ~Appl() { release_msg(&m); }
};

std::string text(const IP_ADDR_NUMB_TYPE &a) {
  char s[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(s, &a);
  return s;
}

std::vector<std::string> lease(const std::string &addr, const std::string &time, std::vector<std::string> routes = {}) {
  std::vector<std::string> f = {"IP-dhcp-bound", "3", "", "", addr, "255.255.255.0", "198.51.100.1", time,
                                "198.51.100.53", ""};
  f.insert(f.end(), routes.begin(), routes.end());
  return f;
}

TEST(IpLease, FieldsIntoTheRecord) {
  Appl a(lease("198.51.100.120", "3600",
               {"10.0.0.0", "255.0.0.0", "198.51.100.1", "172.16.0.0", "255.240.0.0", "198.51.100.2"}));
  DHCP_LEASE_INFO_TYPE l{};
  IP_ADDR_NUMB_TYPE dns[2];
  ASSERT_TRUE(ipv4_parse_lease(a.m, 1, &l, dns));
  EXPECT_EQ(l.bRenew, 1);
  EXPECT_EQ(text(l.tIpAddr), "198.51.100.120");
  EXPECT_EQ(l.tIpAddr.abAddr[3], 198);  // first octet last
  EXPECT_EQ(text(l.tNetmask), "255.255.255.0");
  EXPECT_EQ(text(l.tRouter), "198.51.100.1");
  EXPECT_EQ(l.dwLeaseTime.get(), 3600u);
  EXPECT_EQ(text(dns[0]), "198.51.100.53");
  EXPECT_EQ(text(dns[1]), "0.0.0.0");
  EXPECT_EQ(l.bNofRoutes, 2);
  EXPECT_EQ(text(l.a1tRoutes[1].tNetmask), "255.240.0.0");
}

TEST(IpLease, BadFieldsRefuseTheLease) {
  struct Case {
    const char *what;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"three numbers", lease("1.2.3", "600")},
      {"octet above 255", lease("1.2.3.256", "600")},
      {"text after the address", lease("1.2.3.4;reboot", "600")},
      {"no address", lease("", "600")},
      {"lease above 32 bits", lease("1.2.3.4", "99999999999")},
      {"lease not a number", lease("1.2.3.4", "60s")},
      {"bad route", lease("1.2.3.4", "600", {"10.0.0.0", "255.0.0", "1.2.3.1"})},
  };
  for (const Case &c : cases) {
    Appl a(c.fields);
    DHCP_LEASE_INFO_TYPE l{};
    IP_ADDR_NUMB_TYPE dns[2];
    EXPECT_FALSE(ipv4_parse_lease(a.m, 0, &l, dns)) << c.what;
  }
  // A field without its zero byte inside the message is no text.
  Appl a(lease("198.51.100.120", "3600"));
  memset(msg_bytes(a.m) + MSG_2_APPL_FIELD_OFFSET + 4 * MSG_2_APPL_FIELD_SIZE, '1', MSG_2_APPL_FIELD_SIZE);
  DHCP_LEASE_INFO_TYPE l{};
  IP_ADDR_NUMB_TYPE dns[2];
  EXPECT_FALSE(ipv4_parse_lease(a.m, 0, &l, dns));
}

IPV6_ADDR_NUMB_TYPE v6(std::vector<uint8_t> head) {
  IPV6_ADDR_NUMB_TYPE a{};
  memcpy(a.abAddr, head.data(), head.size());
  return a;
}

TEST(IpMapE, DerivationFromTheRuleAndTheDelegatedPrefix) {
  // Delegated 2001:db8:1234:5600::/56, rule 2001:db8:1200::/40 with 16 EA bits, 192.0.2.0/24.
  IP_MAP_E_PARAMS_TYPE p{};
  p.bEaBitsLen = 16;
  p.bIpv4PrefixLen = 24;
  ip_addr_str_to_numb(&p.tIpv4Prefix, "192.0.2.0");
  p.bIpv6PrefixLen = 40;
  p.tDelegatedPrefix = v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x00});
  IP_MAP_E_DERIVED_TYPE d{};
  ASSERT_TRUE(ip_map_e_derive(&p, &d));
  EXPECT_EQ(text(d.tIpv4Addr), "192.0.2.52");
  EXPECT_EQ(d.wPsid, 86);
  EXPECT_EQ(d.wFirstPort, 21930);
  EXPECT_EQ(d.wLastPort, 22185);  // size 255 times (PSID + 1)
  char local[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(local, &d.tLocalAddr);
  EXPECT_STREQ(local, "2001:0db8:1234:5600:0000:c000:0234:0056");

  // Lengths summing to 32: no PSID, the default port range.
  p.bEaBitsLen = 8;
  ASSERT_TRUE(ip_map_e_derive(&p, &d));
  EXPECT_EQ(text(d.tIpv4Addr), "192.0.2.52");
  EXPECT_EQ(d.wPsid, 0);
  EXPECT_EQ(d.wFirstPort, 32768);
  EXPECT_EQ(d.wLastPort, 61000);

  // k = 8 with PSID 0: ports 1 to 255.
  p.bEaBitsLen = 16;
  p.tDelegatedPrefix = v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x00, 0x00});
  ASSERT_TRUE(ip_map_e_derive(&p, &d));
  EXPECT_EQ(d.wFirstPort, 1);
  EXPECT_EQ(d.wLastPort, 255);

  // Lengths that do not fit the addresses derive nothing.
  p.bIpv4PrefixLen = 40;
  EXPECT_FALSE(ip_map_e_derive(&p, &d));
  p.bIpv4PrefixLen = 24;
  p.bIpv6PrefixLen = 120;
  EXPECT_FALSE(ip_map_e_derive(&p, &d));
}

}  // namespace
