// The two reference-counted tables of dns_ctrl and the file texts made from them.
#include <gtest/gtest.h>

#include <cstring>

#include "networking/ip/dns_ctrl/dns_ctrl.h"

namespace {

struct Addr {
  uint8_t b[16] = {};
};
Addr v4(uint8_t last) { return Addr{{last, 2, 0, 192}}; }  // 192.0.2.<last>, the last octet first
Addr v6(uint8_t last) { return Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}}; }

TEST(DnsTables, CountsEachAddressOncePerFamilyAndKeepsTheFileOrder) {
  DNS_ENTRY_TYPE t[DNS_NOF_ENTRIES] = {};
  EXPECT_TRUE(dns_table_add(t, DNS_FAMILY_IPV4, v4(9).b));
  EXPECT_FALSE(dns_table_add(t, DNS_FAMILY_IPV4, v4(9).b));  // counted, no new line
  EXPECT_TRUE(dns_table_add(t, DNS_FAMILY_IPV6, v6(9).b));
  EXPECT_TRUE(dns_table_add(t, DNS_FAMILY_IPV4, v4(8).b));
  EXPECT_EQ(dns_resolv_conf_text(t),
            "nameserver 2001:0db8:0000:0000:0000:0000:0000:0009\nnameserver 192.0.2.9\nnameserver 192.0.2.8\n");
  // The same four bytes as IPv6 are another address; zero addresses and unknown families are refused.
  EXPECT_FALSE(dns_table_remove(t, DNS_FAMILY_IPV6, v4(9).b));
  EXPECT_FALSE(dns_table_add(t, DNS_FAMILY_IPV4, Addr{}.b));
  EXPECT_FALSE(dns_table_add(t, DNS_FAMILY_IPV6, Addr{}.b));
  EXPECT_FALSE(dns_table_add(t, 2, v4(7).b));
  EXPECT_FALSE(dns_table_remove(t, DNS_FAMILY_IPV4, v4(9).b));
  EXPECT_TRUE(dns_table_remove(t, DNS_FAMILY_IPV4, v4(9).b));
  EXPECT_FALSE(dns_table_remove(t, DNS_FAMILY_IPV4, v4(9).b));
  EXPECT_EQ(dns_hosts_text(t), "127.0.0.1   localhost\n"
                               "2001:0db8:0000:0000:0000:0000:0000:0009   linetester.local\n"
                               "192.0.2.8   linetester.local\n");
}

TEST(DnsTables, FullTableAndTopCountKeepWhatIsStored) {
  DNS_ENTRY_TYPE t[DNS_NOF_ENTRIES] = {};
  for (uint8_t i = 1; i <= DNS_NOF_ENTRIES; ++i) ASSERT_TRUE(dns_table_add(t, DNS_FAMILY_IPV4, v4(i).b));
  EXPECT_FALSE(dns_table_add(t, DNS_FAMILY_IPV4, v4(99).b));
  EXPECT_EQ(dns_resolv_conf_text(t).find("192.0.2.99"), std::string::npos);
  // A freed entry is taken by the next new address.
  EXPECT_TRUE(dns_table_remove(t, DNS_FAMILY_IPV4, v4(5).b));
  EXPECT_TRUE(dns_table_add(t, DNS_FAMILY_IPV4, v4(99).b));
  EXPECT_EQ(memcmp(t[4].abAddr, v4(99).b, 4), 0);
  // The use count stops at 255 rather than wrapping to a free entry.
  for (int i = 0; i < 300; ++i) dns_table_add(t, DNS_FAMILY_IPV4, v4(1).b);
  EXPECT_EQ(t[0].bUseCount, 255);
}

}  // namespace
