// sv_ctrl in the real appcore, with menusim as the menu, kpeers playing vl_ctrl (activation 7
// answered by 8 with a line record, deactivation 9 by 10) and test_ctrl (the configuration chain's
// link before sv_ctrl), and the real dns_ctrl with its dnsmasq for the management service. The data
// line's relay is the real socat; the client it relays to listens in a namespace of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

// The line record vl_ctrl reports: address 10.1.0.2/16 (first octet last), its interface name.
std::string line_record() {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0, 1, 10, 0, 0, 255, 255};
  std::copy(std::begin(head), std::end(head), u.begin());
  const std::string ifname = "v0";
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

testsupport::Spec spec(const std::string &menu_config) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "test_ctrl"};
  s.kpeer_options = {
      {"test_ctrl", {"--pass-config", "sv_ctrl"}},
      {"vl_ctrl",
       {"--pass-config", "pptp_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8", "len=1986",
        "hex@16=" + line_record(), ";", "on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10", "len=2",
        ";"}}};
  s.menu = std::string(testsupport::kHandshake) + "list seq=5\n" + "item ACCESS_SELECTED_PROFILE_ID u8@0=3\n" +
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3\n" + menu_config + "send-list\n";
  s.net.own = true;
  return s;
}

bool ind(const Frame &f, int slot, int event) {
  return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 2 && static_cast<int>(f.inst) == slot &&
         f.b(0) == event;
}

testing::AssertionResult inds(testsupport::Menu &menu, int slot, const std::vector<int> &events) {
  for (int e : events) {
    testing::AssertionResult r = menu.take([&](const Frame &f) { return ind(f, slot, e); });
    if (!r) return r << " (MSG_MC_IND " << e << " of slot " << slot << ")";
  }
  return testing::AssertionSuccess();
}

// The configuration reaches vl_ctrl as sv_ctrl got it, byte for byte.
void expect_chain_passed(Topology &t) {
  Msg before, after;
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CC_CONFIGURATION", &before));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_CONFIGURATION", &after));
  EXPECT_EQ(testsupport::hex(before.bytes), testsupport::hex(after.bytes));
}

TEST(SvEndToEnd, TheDataLineRelaysAnIpv6ClientToTheLocalClient) {
  testsupport::Spec s = spec("item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1 u8@2=4 u8@3=1\n");
  s.net.namespaces = {"client"};
  s.net.veths = {{.name = "v0", .ns = "", .peer = "v1", .peer_ns = "client", .addrs = {"192.0.2.1/24"},
                  .peer_addrs = {"192.0.2.2/24"}}};
  s.net.daemons = {{.name = "client",
                    .ns = "client",
                    .argv = {"socat", "-d", "-d", "TCP4-LISTEN:80,bind=192.0.2.2,reuseaddr,fork", "EXEC:echo relayed"},
                    .ready = "listening on"}};
  s.prepare = [](Topology &t) { t.write("tmp/client_ip", "192.0.2.2\n"); };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(menu.check("expect-list-ack"));
  expect_chain_passed(t);

  testsupport::Peer &vl = t.peer("vl_ctrl");
  menu.command("send MSG_MC_REQ class=2 inst=0 hex=01");
  ASSERT_TRUE(vl.expect_in_order({"MSG_CC_COMMON ev=7 svc=0 vl=3 sender=sv_ctrl", "MSG_CC_COMMON ev=7 svc=0 vl=4",
                                  "MSG_CC_COMMON ev=7 svc=6 vl=20"}));
  ASSERT_TRUE(inds(menu, 0, {0, 1, 2}));
  ASSERT_TRUE(inds(menu, 6, {0, 1, 2}));

  // A client on the IPv6 loopback reaches the local client through the relay.
  testsupport::RunResult r;
  ASSERT_TRUE(t.wait_until([&] {
    r = t.run({"socat", "-u", "TCP6:[::1]:80", "STDOUT"}, "", 5000);
    return r.out.find("relayed") != std::string::npos;
  }, 30000)) << r.out;

  // The stop takes the lines down and ends the relays.
  menu.command("send MSG_MC_REQ class=2 inst=0 hex=02");
  ASSERT_TRUE(vl.expect_in_order({"MSG_CC_COMMON ev=9 svc=0 vl=3 u8@16=1 u8@17=0", "MSG_CC_COMMON ev=9 svc=0 vl=4"}));
  ASSERT_TRUE(inds(menu, 0, {4, 5}));
  EXPECT_TRUE(t.wait_until([&] {
    for (const auto &p : t.processes()) {
      if (p.title.find("socat") != std::string::npos) return false;
    }
    return true;
  }, 30000)) << "the relays ended";
  EXPECT_TRUE(vl.quiet(testsupport::Match("MSG_CC_COMMON ev=9 svc=6"), 300)) << "the physical line stays";
}

TEST(SvEndToEnd, TheManagementServiceRunsTheForwarderWhileItsLineIsUp) {
  Topology t(spec("item MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@0=2\n"));
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(menu.check("expect-list-ack"));
  testsupport::Peer &vl = t.peer("vl_ctrl");
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=01");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=7 svc=10 vl=25 sender=sv_ctrl"));
  ASSERT_TRUE(inds(menu, 10, {0, 1, 2}));
  ASSERT_TRUE(inds(menu, 26, {0})) << "the IGMP proxy service is asked for";
  // Activated once dns_ctrl has its forwarder running.
  ASSERT_TRUE(menu.take([](const Frame &f) { return ind(f, 10, 2); }, nullptr, 30000));
  auto dnsmasq_runs = [&] {
    for (const auto &p : t.processes()) {
      if (p.title.find("dnsmasq") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(dnsmasq_runs());
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=02");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=9 svc=10 vl=25 u8@16=1", nullptr, 30000));
  ASSERT_TRUE(inds(menu, 10, {4, 5}));
  EXPECT_TRUE(t.wait_until([&] { return !dnsmasq_runs(); }, 30000)) << "released: the forwarder ends";
}

}  // namespace
