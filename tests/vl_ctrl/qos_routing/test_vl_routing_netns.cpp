// The routing module in the real appcore inside a network and mount namespace of the test's own:
// a VoIP line (VL 1 on v1) and a data line (VL 0 on v0), each a veth pair to an "isp" namespace,
// confirmed by kpeer playing ip_ctrl; the real ip, iptables and ifconfig change the namespace, and
// the test reads the result back from the kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vl_ctrl/line_topology.h"

namespace {

using testsupport::Topology;

// The line record ip_ctrl confirms: address, netmask and gateway (first octet last), the interface,
// a static route 10.9.0.0/16 via the gateway's neighbour on the data line.
std::string line_record(const std::vector<uint8_t> &addr, uint8_t gw_last, const std::string &ifname, bool route) {
  std::vector<uint8_t> u(1985, 0);
  for (int b = 0; b < 4; ++b) {
    u[6 + b] = addr[3 - b];
    u[10 + b] = b == 0 ? 0 : 255;
    u[14 + b] = b == 0 ? gw_last : addr[3 - b];
  }
  if (route) {
    const uint8_t r[12] = {0, 0, 9, 10, 0, 0, 255, 255, 254, addr[2], addr[1], addr[0]};
    std::copy(std::begin(r), std::end(r), u.begin() + 147);
    u[267] = 1;
  }
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

testsupport::Spec routing_spec() {
  return vltest::line_topology({vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24"),
                                vltest::line("v1", "198.51.100.10/24", "198.51.100.1/24")});
}

std::string run(Topology &t, const std::vector<std::string> &argv) {
  const testsupport::RunResult r = t.run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out;
  return r.out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(VlRoutingNetns, VoipAndDataLinesTakeTablesRulesAndTheDefaultRoute) {
  Topology t(routing_spec());
  if (!t.ok()) return;
  // Ethernet access in router mode; the IP profile lists VL 0 for data and VL 1 for VoIP.
  std::vector<std::string> items = vltest::router_access(3);
  items.push_back("IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1 u8@40=1 u8@41=1");
  ASSERT_TRUE(vltest::configure(t, items));

  ASSERT_TRUE(vltest::bring_up(t, 1, 1, line_record({198, 51, 100, 10}, 1, "v1", false)));
  EXPECT_TRUE(has(run(t, {"ip", "route"}), "default via 198.51.100.1 dev v1"));
  ASSERT_TRUE(vltest::bring_up(t, 0, 0, line_record({192, 0, 2, 10}, 1, "v0", true)));

  const std::string rules = run(t, {"ip", "rule"});
  EXPECT_TRUE(has(rules, "from 198.51.100.10 lookup voip")) << rules;
  EXPECT_TRUE(has(rules, "fwmark 0x1 lookup voip")) << rules;
  EXPECT_TRUE(has(rules, "from 192.0.2.10 lookup data")) << rules;
  const std::string data = run(t, {"ip", "route", "show", "table", "data"});
  EXPECT_TRUE(has(data, "192.0.2.0/24 dev v0")) << data;
  EXPECT_TRUE(has(data, "10.9.0.0/16 via 192.0.2.254 dev v0")) << data;
  EXPECT_TRUE(has(data, "default via 192.0.2.1 dev v0")) << data;
  std::string main_table = run(t, {"ip", "route"});
  EXPECT_TRUE(has(main_table, "default via 192.0.2.1 dev v0")) << main_table;
  EXPECT_FALSE(has(main_table, "default via 198.51.100.1")) << main_table;
  const std::string filter = run(t, {"iptables-save", "-t", "filter"});
  EXPECT_TRUE(has(filter, "-A INPUT -i v0 -p udp -m udp --dport 53 -j DROP")) << filter;
  EXPECT_TRUE(has(filter, "-A INPUT -i v0 -p tcp -m tcp --dport 53 -j DROP")) << filter;

  // VL 0 stops: the default route goes back to the VoIP line, VL 0's rules and routes go.
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=9 svc=0 vl=0 len=1986 u8@16=1");
  ASSERT_TRUE(t.peer("ip_ctrl").expect("MSG_CC_COMMON ev=9 svc=0 vl=0 sender=vl_ctrl"));
  main_table = run(t, {"ip", "route"});
  EXPECT_TRUE(has(main_table, "default via 198.51.100.1 dev v1")) << main_table;
  EXPECT_FALSE(has(main_table, "10.9.0.0/16")) << main_table;
  const std::string rules_after = run(t, {"ip", "rule"});
  EXPECT_FALSE(has(rules_after, "lookup data")) << rules_after;
  EXPECT_TRUE(has(rules_after, "lookup voip")) << rules_after;
  EXPECT_EQ(run(t, {"ip", "route", "show", "table", "data"}), "");
  EXPECT_FALSE(has(run(t, {"iptables-save", "-t", "filter"}), "-i v0"));
  EXPECT_TRUE(has(run(t, {"ip", "link", "show", "v0"}), "mtu 1590"));
}

// A slow line (line value 0 at 20,000 kbit/s): the marking chains live in the mangle table; the
// tree's tc commands are in the command log (this kernel may lack HFSC and the basic classifier).
TEST(VlRoutingNetns, SlowLineMarkingChainsAreInTheMangleTable) {
  Topology t(routing_spec());
  if (!t.ok()) return;
  // ADSL access (line value 0) in router mode, VL 0 the data line.
  std::vector<std::string> items = vltest::router_access(0);
  items.push_back("IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1");
  ASSERT_TRUE(vltest::configure(t, items));

  std::string record = line_record({192, 0, 2, 10}, 1, "v0", false);
  const std::string dev = testsupport::hex({'v', '0'});
  record.replace(2 * 1932, dev.size(), dev);  // the shaping device
  // Line value 0, then the rates: downstream not known yet, upstream 20,000,000 bit/s.
  ASSERT_TRUE(vltest::bring_up(t, 0, 0, record,
                               {"MSG_CC_COMMON ev=13 svc=0 vl=0 len=4 u8@16=0",
                                "MSG_CC_COMMON_INFO ev=0 vl=0 len=11 hex@16=00FFFFFFFE0001312D00"}));

  const std::string mangle = run(t, {"iptables-save", "-t", "mangle"});
  for (const char *chain : {":dns", ":ack", ":smallTCP", "-A POSTROUTING -p tcp -m tcp --tcp-flags SYN,RST,ACK ACK -j ack"}) {
    EXPECT_TRUE(has(mangle, chain)) << chain << "\n" << mangle;
  }
  const std::vector<std::string> log = t.commands();
  auto logged = [&](const std::string &line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(logged("ifconfig v0 txqueuelen 40"));
  EXPECT_TRUE(logged("tc class add dev v0 parent 1:0 classid 1:1 hfsc sc rate 17900000bit ul rate 17900000bit"));
  EXPECT_TRUE(logged("tc class add dev v0 parent 1:1 classid 1:10 hfsc sc rate 17875000bit ul rate 17900000bit"));
  if (run(t, {"tc", "qdisc", "show", "dev", "v0"}).find("hfsc") == std::string::npos) {
    std::printf("[  NOTE    ] this kernel has no HFSC: the shaping tree is checked in the command log only\n");
  }
}

}  // namespace
