// The address and name-server lists of an IPv6 instance, with their reports through real queues:
// the test process is ip_ctrl; kpeer plays dns_ctrl and trace_ctrl (the menu's relay).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/net/ipv6_func.h"
#include "support/topology.h"

namespace {

using testsupport::hex;

IPV6_ADDR_NUMB_TYPE a6(const char *text) {
  IPV6_ADDR_NUMB_TYPE a{};
  ipv6_addr_str_to_numb(&a, text);
  return a;
}

IPV6_ADDR_INFO_TYPE rec(const char *text, uint8_t scope, int32_t valid = 3600) {
  IPV6_ADDR_INFO_TYPE r{};
  r.tAddr = a6(text);
  r.bUsable = 1;
  r.bPrefixLen = 64;
  r.bScope = scope;
  r.dwValid = static_cast<uint32_t>(valid);
  return r;
}

std::string raw(const IPV6_ADDR_NUMB_TYPE &a) { return hex(std::vector<uint8_t>(a.abAddr, a.abAddr + 16)); }

// The address with its 16-bit groups turned, as the menu gets it.
std::string menu_form(const IPV6_ADDR_NUMB_TYPE &a) {
  std::vector<uint8_t> v(a.abAddr, a.abAddr + 16);
  for (size_t i = 0; i < v.size(); i += 2) std::swap(v[i], v[i + 1]);
  return hex(v);
}

class Ipv6Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    OwnProcessId = IPC_IP_CTRL;
  }
  void TearDown() override {
    // Nothing may stay behind: the lists go with their last entry.
    delete_all_ipv6_dns_addresses(&lists, IPC_IP_CTRL, 0);
    while (lists.ptAddrList != nullptr) {
      adt_ddllist_first(&lists.ptAddrList);
      const IPV6_ADDR_INFO_TYPE r = *static_cast<IPV6_ADDR_INFO_TYPE *>(adt_ddllist_value(&lists.ptAddrList));
      del_ipv6_addr_type(&r, &lists, 0);
    }
  }
  testsupport::Peer &menu() { return t.peer("trace_ctrl"); }
  testsupport::Peer &dns() { return t.peer("dns_ctrl"); }

  testsupport::Topology t{{.kpeers = {"dns_ctrl", "trace_ctrl"}}};
  IPV6_INST_LISTS_TYPE lists{};
  VL_IP_INFO_TYPE line{};
};

TEST_F(Ipv6Lists, AddressesOncePerScopeWithHostEntriesOfLine23) {
  const IPV6_ADDR_INFO_TYPE g = rec("2001:db8::5", IPV6_SCOPE_GLOBAL);
  const std::string host = "MSG_CC_DNS_COMMON sender=7 hex@16=01" + raw(g.tAddr);

  EXPECT_EQ(add_ipv6_addr_type(&g, &lists, 23, &line), 1);
  ASSERT_TRUE(menu().expect("MSG_MC_COMMON_IP ev=1 class=1 inst=23 len=99 hex@16=" + menu_form(g.tAddr) +
                            "0140000e00" "00000000" "100e0000"));
  ASSERT_TRUE(dns().expect(host + " ev=2"));

  // The same address and scope again: the entry takes the new record, nothing is reported.
  const IPV6_ADDR_INFO_TYPE again = rec("2001:db8::5", IPV6_SCOPE_GLOBAL, 1800);
  EXPECT_EQ(add_ipv6_addr_type(&again, &lists, 23, &line), 0);
  // The same address with another scope is an entry of its own.
  const IPV6_ADDR_INFO_TYPE site = rec("2001:db8::5", IPV6_SCOPE_SITE);
  EXPECT_EQ(add_ipv6_addr_type(&site, &lists, 23, &line), 1);
  ASSERT_TRUE(menu().expect("MSG_MC_COMMON_IP ev=1 inst=23 hex@16=" + menu_form(site.tAddr) + "01400005"));
  ASSERT_TRUE(dns().expect(host + " ev=2"));
  EXPECT_TRUE(menu().quiet(testsupport::kAny, 300));
  EXPECT_EQ(adt_ddllist_length(&lists.ptAddrList), 2);

  IPV6_ADDR_INFO_TYPE out[VL_IP_NOF_IPV6_ADDR];
  get_ipv6_global(&lists, out);
  EXPECT_EQ(raw(out[0].tAddr), raw(g.tAddr));
  EXPECT_EQ(out[0].dwValid.get(), 1800u);
  EXPECT_FALSE(ipv6_address_is_valid(&out[1].tAddr));
  EXPECT_EQ(get_first_ipv6_global(&lists)->dwValid.get(), 1800u);

  // The first link-scope address becomes the line's link-local address.
  EXPECT_FALSE(ipv6_address_is_valid(&line.tLinkLocal));
  const IPV6_ADDR_INFO_TYPE ll = rec("fe80::1", IPV6_SCOPE_LINK), ll2 = rec("fe80::2", IPV6_SCOPE_LINK);
  EXPECT_EQ(add_ipv6_addr_type(&ll, &lists, 23, &line), 1);
  EXPECT_EQ(add_ipv6_addr_type(&ll2, &lists, 23, &line), 1);
  EXPECT_EQ(raw(line.tLinkLocal), raw(ll.tAddr));
  get_ipv6_link(&lists, out);
  EXPECT_EQ(raw(out[0].tAddr), raw(ll.tAddr));
  EXPECT_FALSE(ipv6_address_is_valid(&out[1].tAddr));
  ASSERT_TRUE(menu().expect_in_order({"MSG_MC_COMMON_IP ev=1 hex@16=" + menu_form(ll.tAddr),
                                       "MSG_MC_COMMON_IP ev=1 hex@16=" + menu_form(ll2.tAddr)}));

  // Removal takes the first entry of the address, whatever its scope, and reports the given record.
  del_ipv6_addr_type(&site, &lists, 23);
  ASSERT_TRUE(menu().expect("MSG_MC_COMMON_IP ev=2 inst=23 hex@16=" + menu_form(site.tAddr) + "01400005"));
  ASSERT_TRUE(dns().expect(host + " ev=3"));
  EXPECT_EQ(get_first_ipv6_global(&lists), nullptr);
  get_ipv6_global(&lists, out);
  EXPECT_FALSE(ipv6_address_is_valid(&out[0].tAddr));
  // An address that is not listed: nothing.
  const IPV6_ADDR_INFO_TYPE other = rec("2001:db8::77", IPV6_SCOPE_GLOBAL);
  del_ipv6_addr_type(&other, &lists, 23);
  EXPECT_TRUE(menu().quiet(testsupport::kAny, 300));
}

TEST_F(Ipv6Lists, OtherLinesKeepNoHostEntry) {
  const IPV6_ADDR_INFO_TYPE g = rec("2001:db8::9", IPV6_SCOPE_GLOBAL);
  for (uint8_t vl : {0, 5, 21, 24, 50}) {
    EXPECT_EQ(add_ipv6_addr_type(&g, &lists, vl, &line), 1);
    ASSERT_TRUE(menu().expect("MSG_MC_COMMON_IP ev=1 inst=" + std::to_string(vl)));
    del_ipv6_addr_type(&g, &lists, vl);
    ASSERT_TRUE(menu().expect("MSG_MC_COMMON_IP ev=2 inst=" + std::to_string(vl)));
  }
  EXPECT_EQ(lists.ptAddrList, nullptr);
  EXPECT_TRUE(dns().quiet(testsupport::kAny, 300));
}

TEST_F(Ipv6Lists, NameServersFirstThreeIntoTheLineRecord) {
  const char *servers[] = {"2001:db8::53", "2001:db8::54", "2001:db8::55", "2001:db8::56"};
  IPV6_ADDR_NUMB_TYPE addr[4];
  for (unsigned i = 0; i < 4; ++i) addr[i] = a6(servers[i]);
  // ppp_ctrl's IPv6 module registers name servers as itself.
  for (const auto &a : addr) ipv6_add_dns(&lists, &a, 25, IPC_PPP_CTRL, &line);
  ipv6_add_dns(&lists, &addr[1], 25, IPC_PPP_CTRL, &line);  // known already: nothing
  for (const char *s : servers) {
    ASSERT_TRUE(dns().expect("MSG_CC_DNS_COMMON ev=0 sender=8 len=18 hex@16=01" + raw(a6(s))));
    ASSERT_TRUE(menu().expect("MSG_MC_COMMON_IP ev=3 class=1 inst=25 hex@16=" + menu_form(a6(s)) + "00"));
  }
  EXPECT_TRUE(dns().quiet(testsupport::kAny, 300));
  EXPECT_TRUE(menu().quiet(testsupport::kAny, 0));
  for (unsigned i = 0; i < VL_IP_NOF_IPV6_DNS; ++i) EXPECT_EQ(raw(line.a1tIpv6Dns[i]), raw(a6(servers[i]))) << i;
  // The fourth server is in no slot of the record.
  const auto *b = reinterpret_cast<const uint8_t *>(&line);
  for (unsigned off = 0; off + 16 <= sizeof line; ++off)
    ASSERT_NE(memcmp(b + off, a6(servers[3]).abAddr, 16), 0) << off;

  // Removing them all: dns_ctrl and the menu hear of each, in order; the record keeps its copies.
  delete_all_ipv6_dns_addresses(&lists, IPC_PPP_CTRL, 25);
  EXPECT_EQ(lists.ptDnsList, nullptr);
  std::vector<testsupport::Match> dns_order, menu_order;
  for (const char *s : servers) {
    dns_order.emplace_back("MSG_CC_DNS_COMMON ev=1 sender=8 hex@16=01" + raw(a6(s)));
    menu_order.emplace_back("MSG_MC_COMMON_IP ev=4 inst=25 hex@16=" + menu_form(a6(s)));
  }
  ASSERT_TRUE(dns().expect_in_order(dns_order));
  ASSERT_TRUE(menu().expect_in_order(menu_order));
  EXPECT_EQ(raw(line.a1tIpv6Dns[0]), raw(a6(servers[0])));

  // A list made anew fills the record's slots again from the first.
  ipv6_add_dns(&lists, &addr[3], 25, IPC_PPP_CTRL, &line);
  EXPECT_EQ(raw(line.a1tIpv6Dns[0]), raw(a6(servers[3])));
}

}  // namespace
