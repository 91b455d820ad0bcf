// The line predicates other processes ask: service groups, the MTU, and whether a server is
// reachable over a line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "vl_ctrl/include/vl_func.h"

namespace {

// Conf builds a zeroed configuration in which access profile 2 is selected and points at IP
// profile 1. group() hands out that IP profile's line groups, so the lookups below read what each
// test writes there.
struct Conf {
  std::unique_ptr<ALL_CONF_TYPE> c = std::make_unique<ALL_CONF_TYPE>();
  Conf() {
    // Zeroing leaves every pair of every group unused, so only the pairs a test sets can connect a
    // VL.
    memset(c.get(), 0, sizeof *c);
    c->bAccessProfileI = 2;
    c->ptSelectedAccessProfile.set(&c->a1tAccessProfile[2]);
    c->a1tAccessProfile[2].tSettings.bIpProfileIndex = 1;
  }
  // Index 1 must match the bIpProfileIndex set above; if one changes without the other, the
  // functions read an empty profile.
  IP_PROFILE_LINE_TYPE &group(uint8_t g) { return c->a1tIpProfile[1].atLines[g]; }
};

TEST(VlFunc, ConnectedToServiceFollowsTheSelectedIpProfile) {
  Conf k;
  k.group(IP_LINE_VOIP).atVl[0] = {4, 1};
  k.group(IP_LINE_VOIP).atVl[2] = {6, 1};  // after a pair not used
  // VL 8 is listed but its used flag is 0, so it counts as not connected.
  k.group(IP_LINE_VOIP).atVl[3] = {8, 0};
  EXPECT_TRUE(is_vl_connected_to_service(4, IP_LINE_VOIP, k.c.get()));
  EXPECT_TRUE(is_vl_connected_to_service(6, IP_LINE_VOIP, k.c.get()));
  EXPECT_FALSE(is_vl_connected_to_service(8, IP_LINE_VOIP, k.c.get()));
  EXPECT_FALSE(is_vl_connected_to_service(4, IP_LINE_DATA, k.c.get()));
  EXPECT_EQ(vl_func_first_vl_of_group(IP_LINE_VOIP, k.c.get()), 4);
  EXPECT_EQ(vl_func_first_vl_of_group(IP_LINE_DATA, k.c.get()), VL_ID_NONE);
  // Group 9 is not one of the groups, so nothing is connected to it.
  EXPECT_FALSE(is_vl_connected_to_service(4, 9, k.c.get()));
  k.c->a1tAccessProfile[2].tSettings.bIpProfileIndex = 200;  // outside the table
  EXPECT_FALSE(is_vl_connected_to_service(4, IP_LINE_VOIP, k.c.get()));
  k.c->bAccessProfileI = ACCESS_PROFILE_NO_ACCESS;
  EXPECT_FALSE(is_vl_connected_to_service(4, IP_LINE_VOIP, k.c.get()));
}

TEST(VlFunc, MtuLosesFourBytesPerExtraTag) {
  VIRTUAL_PROFILE_TYPE rec{};
  uint8_t access[30] = {};
  struct {
    uint8_t tags, selector, sw;
    uint16_t mtu;
  } cases[] = {{0, 1, 0, 1492}, {1, 1, 0, 1492}, {2, 1, 0, 1488}, {3, 1, 0, 1484}, {2, 0, 1, 1492}, {2, 0, 0, 1488}};
  for (const auto &t : cases) {
    rec.tVlan.bTagCount = t.tags;
    access[5] = t.sw;
    EXPECT_EQ(vl_func_calculate_mtu(1492, t.selector, &rec, access), t.mtu) << int(t.tags) << int(t.selector);
  }
}

TEST(VlFunc, ServerReachability) {
  Conf k;
  VL_IP_INFO_TYPE ip{};
  const uint8_t addr[] = {2, 0, 1, 10}, mask[] = {0, 0, 255, 255};
  memcpy(ip.tIpAddr.abAddr, addr, 4);
  memcpy(ip.tNetmask.abAddr, mask, 4);
  VIRTUAL_PROFILE_TYPE rec{};
  VL_REACH_TYPE line{&ip, 0, &rec};
  struct {
    const char *server;
    uint8_t connection;
    bool reachable;
  } cases[] = {
      {"10.1.7.7", 0, true},       {"10.1.7.7/dir", 0, true}, {"10.2.0.1", 0, false}, {"10.1.7.7", 1, false},
      {"[fe80::1]", 1, true},      {"2001:db8::1", 1, true},  {"2001:db8::1", 0, false},
      {"updates.example", 0, false},
  };
  // With connection 0, IPv4 servers inside the line's subnet are reachable and a path after the
  // host is ignored. With connection 1, only IPv6 texts are reachable, bracketed or not.
  for (const auto &t : cases) {
    line.bConnection = t.connection;
    EXPECT_EQ(vl_func_server_text_reachable(&line, t.server, strlen(t.server)), t.reachable) << t.server;
  }
  // A name is reachable through a reachable name server; an IPv6 server needs the gateway the
  // record asks for.
  const uint8_t dns[] = {53, 0, 1, 10};
  memcpy(ip.a1tDns[0].abAddr, dns, 4);
  line.bConnection = 0;
  EXPECT_TRUE(vl_func_server_text_reachable(&line, "updates.example", 15));
  // Address mode 1 makes IPv6 reachability depend on a gateway; while that gateway is still all
  // zero, the server is unreachable.
  rec.tIpv6.bAddrMode = 1;
  line.bConnection = 1;
  EXPECT_FALSE(vl_func_server_text_reachable(&line, "2001:db8::1", 11));
  rec.tIpv6.tGateway.abAddr[0] = 0x20;
  rec.tIpv6.tGateway.abAddr[15] = 1;
  EXPECT_TRUE(vl_func_server_text_reachable(&line, "2001:db8::1", 11));
  // The NTP server by its address type.
  line.bConnection = 0;
  k.c->tDateTime[10] = 0;
  memcpy(&k.c->tDateTime[11], addr, 4);
  EXPECT_TRUE(vl_func_is_ntp_possible(&line, k.c.get()));
  // Type 0 is accepted with an address inside the subnet; type 7 is not.
  k.c->tDateTime[10] = 7;
  EXPECT_FALSE(vl_func_is_ntp_possible(&line, k.c.get()));
}

}  // namespace
