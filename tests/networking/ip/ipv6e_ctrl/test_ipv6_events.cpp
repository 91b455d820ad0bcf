// netlink_ctrl and ipv6e_ctrl in the real appcore. netlink_ctrl hears the real kernel of a network
// namespace of the test's own (kpeer plays ipv6e_ctrl); ipv6e_ctrl runs the device's radvdump and
// passes events to registrants played by kpeer.
#include <arpa/inet.h>
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Msg;
using testsupport::Topology;

std::string hex6(const char *text) {
  uint8_t a[16] = {};
  inet_pton(AF_INET6, text, a);
  return testsupport::hex(std::vector<uint8_t>(a, a + 16));
}

// ---- netlink_ctrl ----

testsupport::Spec netlink_spec() {
  testsupport::Spec s;
  s.rows = {"netlink_ctrl"};
  s.kpeers = {"ipv6e_ctrl"};
  s.net.namespaces = {"far"};
  s.net.veths = {{.name = "eth0", .ns = "", .peer = "far0", .peer_ns = "far"}};
  return s;
}

// The record of an event: address at 36, usable 52, prefix length 53, kind 54, scope 55, state 56,
// preferred 57, valid 61.
std::string record_words(const char *addr, int usable, int plen, int kind, int scope) {
  return " str@16=eth0 hex@36=" + hex6(addr) + " u8@52=" + std::to_string(usable) + " u8@53=" + std::to_string(plen) +
         " u8@54=" + std::to_string(kind) + " u8@55=" + std::to_string(scope);
}

TEST(NetlinkCtrl, AddressChangesOfTheKernelBecomeEvents) {
  Topology t(netlink_spec());
  if (!t.ok()) return;
  testsupport::Peer &v6e = t.peer("ipv6e_ctrl");
  struct Case {
    const char *what;
    std::vector<std::string> add;  // arguments after "ip -6 addr add"
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"deprecated: preferred 0, valid 300",
       {"2001:db8:5::1/64", "dev", "eth0", "preferred_lft", "0", "valid_lft", "300", "nodad"},
       "MSG_CE_IPV6_COMMON ev=0 sender=netlink_ctrl" + record_words("2001:db8:5::1", 1, 64, 4, 14) +
           " u8@56=2 be32@57=0 be32@61=300"},
      {"infinite lifetimes",
       {"2001:db8:6::1/80", "dev", "eth0", "nodad"},
       "MSG_CE_IPV6_COMMON ev=0 sender=netlink_ctrl" + record_words("2001:db8:6::1", 1, 80, 4, 14) +
           " u8@56=1 be32@57=0xFFFFFFF9 be32@61=0xFFFFFFF9"},
      {"a link-local address of our own",
       {"fe80::5/64", "dev", "eth0", "nodad"},
       "MSG_CE_IPV6_COMMON ev=0 sender=netlink_ctrl" + record_words("fe80::5", 1, 64, 2, 2) + " u8@56=1"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {"ip", "-6", "addr", "add"};
    argv.insert(argv.end(), c.add.begin(), c.add.end());
    ASSERT_EQ(t.run(argv).status, 0) << c.what;
    EXPECT_TRUE(v6e.expect(c.expect)) << c.what;
  }
  // Removing the link-local address: event 1 with kind 2, scope 2.
  ASSERT_EQ(t.run({"ip", "-6", "addr", "del", "fe80::5/64", "dev", "eth0"}).status, 0);
  EXPECT_TRUE(v6e.expect("MSG_CE_IPV6_COMMON ev=1 sender=netlink_ctrl" + record_words("fe80::5", 1, 64, 2, 2)));

  // The far end holds 2001:db8:7::1; the same address here fails duplicate address detection: event
  // 2 with the address unusable comes before the event 0 of the same notification.
  ASSERT_EQ(t.run({"ip", "-6", "addr", "add", "2001:db8:7::1/64", "dev", "far0", "nodad"}, "far").status, 0);
  ASSERT_EQ(t.run({"ip", "-6", "addr", "add", "2001:db8:7::1/64", "dev", "eth0"}).status, 0);
  std::vector<Msg> dad;
  ASSERT_TRUE(v6e.expect_in_order({"MSG_CE_IPV6_COMMON ev=2" + record_words("2001:db8:7::1", 0, 64, 4, 14),
                                   "MSG_CE_IPV6_COMMON ev=0" + record_words("2001:db8:7::1", 0, 64, 4, 14)},
                                  &dad, 20000));
  EXPECT_EQ(dad[0].at(56), dad[1].at(56));
}

// ---- ipv6e_ctrl ----

testsupport::Spec ipv6e_spec() {
  testsupport::Spec s;
  s.rows = {"ipv6e_ctrl"};
  s.kpeers = {"ip_ctrl", "sv_ctrl", "netlink_ctrl"};
  return s;
}

std::string reg(int add, int mode, int svc, int vl, const std::string &ifname) {
  return "MSG_CE_IPV6_COMMON ev=15 len=276 svc=" + std::to_string(svc) + " vl=" + std::to_string(vl) +
         " str@16=" + ifname + " u8@36=" + std::to_string(add) + " u8@37=" + std::to_string(mode);
}

std::string answer(int added, int svc, int vl, const std::string &ifname) {
  return "MSG_CE_IPV6_COMMON ev=15 sender=ipv6e_ctrl svc=" + std::to_string(svc) + " vl=" + std::to_string(vl) +
         " str@16=" + ifname + " u8@36=" + std::to_string(added);
}

std::string event(int ev, const std::string &ifname) {
  return "MSG_CE_IPV6_COMMON ev=" + std::to_string(ev) + " len=276 str@16=" + ifname + " u8@36=7";
}

class Ipv6e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }
  pid_t radvdump() {
    for (const auto &p : t.processes()) {
      if (p.title.find("radvdump") != std::string::npos) return p.pid;
    }
    return 0;
  }
  Topology t{ipv6e_spec()};
};

TEST_F(Ipv6e, EventsReachTheRegistrantsWhoseModeAsksForThem) {
  testsupport::Peer &ip = t.peer("ip_ctrl");
  testsupport::Peer &sv = t.peer("sv_ctrl");
  // An IPv6 module with mode 2 and the router LAN side with mode 0 on eth0: radvdump starts with the
  // first and both are confirmed.
  ip.send("ipv6e_ctrl", reg(1, 2, 38, 3, "eth0"));
  sv.send("ipv6e_ctrl", reg(1, 0, 5, 51, "eth0"));
  ASSERT_TRUE(ip.expect(answer(1, 38, 3, "eth0")));
  ASSERT_TRUE(sv.expect(answer(1, 5, 51, "eth0")));
  EXPECT_TRUE(t.wait_until([&] { return radvdump() != 0; }));

  // An address event reaches both, a router advertisement only the first; eth1 nobody.
  t.send("netlink_ctrl", "ipv6e_ctrl", event(0, "eth0"));
  t.send("netlink_ctrl", "ipv6e_ctrl", event(3, "eth0"));
  t.send("netlink_ctrl", "ipv6e_ctrl", event(0, "eth1"));
  EXPECT_TRUE(ip.expect("MSG_CE_IPV6_COMMON ev=0 svc=38 vl=3 str@16=eth0 u8@36=7 sender=ipv6e_ctrl"));
  EXPECT_TRUE(ip.expect("MSG_CE_IPV6_COMMON ev=3 svc=38 vl=3 str@16=eth0 u8@36=7"));
  EXPECT_TRUE(sv.expect("MSG_CE_IPV6_COMMON ev=0 svc=5 vl=51 str@16=eth0 u8@36=7"));
  EXPECT_TRUE(sv.quiet("MSG_CE_IPV6_COMMON ev=3"));
  EXPECT_TRUE(ip.quiet("MSG_CE_IPV6_COMMON str@16=eth1"));
  // A name that fills its field without an end is dropped.
  t.send("netlink_ctrl", "ipv6e_ctrl", "MSG_CE_IPV6_COMMON ev=0 len=276 str@16=eth0 hex@20=41414141414141414141414141414141");
  EXPECT_TRUE(ip.quiet("MSG_CE_IPV6_COMMON ev=0"));
}

TEST_F(Ipv6e, RemovalsAreAnsweredOnceRadvdumpIsNoLongerNeeded) {
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ip.send("ipv6e_ctrl", reg(1, 2, 38, 7, "eth0.7"));
  ip.send("ipv6e_ctrl", reg(1, 2, 38, 7, "eth0.8"));
  ASSERT_TRUE(ip.expect(answer(1, 38, 7, "eth0.7")));
  ASSERT_TRUE(ip.expect(answer(1, 38, 7, "eth0.8")));
  ASSERT_TRUE(t.wait_until([&] { return radvdump() != 0; }));
  const pid_t first = radvdump();

  // Removing eth0.8 removes that record alone and is answered at once: radvdump still serves eth0.7.
  ip.send("ipv6e_ctrl", reg(0, 2, 38, 7, "eth0.8"));
  ASSERT_TRUE(ip.expect(answer(0, 38, 7, "eth0.8")));
  t.send("netlink_ctrl", "ipv6e_ctrl", event(0, "eth0.8"));
  t.send("netlink_ctrl", "ipv6e_ctrl", event(0, "eth0.7"));
  EXPECT_TRUE(ip.expect("MSG_CE_IPV6_COMMON ev=0 str@16=eth0.7"));
  EXPECT_TRUE(ip.quiet("MSG_CE_IPV6_COMMON ev=0 str@16=eth0.8"));
  // A removal of what is not registered is answered at once.
  ip.send("ipv6e_ctrl", reg(0, 2, 38, 9, "eth0.9"));
  ASSERT_TRUE(ip.expect(answer(0, 38, 9, "eth0.9")));

  // An unexpected end of radvdump while a registration exists: it is started again.
  kill(first, SIGKILL);
  EXPECT_TRUE(t.wait_until([&] { return radvdump() != 0 && radvdump() != first; }));

  // The last removal stops radvdump; the answer comes after its end.
  ip.send("ipv6e_ctrl", reg(0, 2, 38, 7, "eth0.7"));
  ASSERT_TRUE(ip.expect(answer(0, 38, 7, "eth0.7")));
  EXPECT_EQ(radvdump(), 0);

  // A registration and its removal sent together, the removal before radvdump's start report: the
  // report finds no registration left, stops radvdump, and the removal is answered.
  ip.send("ipv6e_ctrl", reg(1, 2, 38, 4, "eth1"));
  ip.send("ipv6e_ctrl", reg(0, 2, 38, 4, "eth1"));
  ASSERT_TRUE(ip.expect(answer(0, 38, 4, "eth1")));
  EXPECT_TRUE(t.wait_until([&] { return radvdump() == 0; }));
}

}  // namespace
