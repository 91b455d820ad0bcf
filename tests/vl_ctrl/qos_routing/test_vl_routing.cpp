// The routing and QoS module (slot 1) in vl_ctrl's message handling, the other slots stubs, the
// network seam recording: the commands of a start, a join, a leave and a stop in their order, the
// default route moving between lines, the upstream shaping's throttle and tree, BGP routes into the
// tables, and the names and addresses that never reach a command.
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/ip_addr_func.h"
#include "support/netsys_record.h"
#include "vl_ctrl/qos_routing/vl_qos.h"
#include "vl_ctrl/vl_fixture.h"

namespace vltest {
namespace {

constexpr uint8_t SV = IPC_SV_CTRL, IP = IPC_IP_CTRL;
constexpr uint8_t ETHERNET = 3, ADSL = 0, ROUTER = 2;

// A line as the IP layer confirms it.
struct Line {
  std::string addr, mask, gw, ifname;
  std::string shaping_dev = "";
  std::string vlan = "";
  std::vector<std::array<std::string, 3>> routes = {};
  uint8_t ip_version = 0;
};

std::vector<uint8_t> line_record(const Line &l) {
  std::vector<uint8_t> u(CC_COMMON_UNION_SIZE, 0);
  VL_IP_INFO_TYPE &i = *reinterpret_cast<VL_IP_INFO_TYPE *>(u.data());
  ip_addr_str_to_numb(&i.tIpAddr, l.addr.c_str());
  ip_addr_str_to_numb(&i.tNetmask, l.mask.c_str());
  ip_addr_str_to_numb(&i.tGateway, l.gw.c_str());
  strncpy(i.acIfName, l.ifname.c_str(), sizeof i.acIfName);
  strncpy(i.acBaseIfName, l.shaping_dev.c_str(), sizeof i.acBaseIfName);
  strncpy(i.acVlanIfName, l.vlan.c_str(), sizeof i.acVlanIfName);
  for (size_t r = 0; r < l.routes.size(); ++r) {
    ip_addr_str_to_numb(&i.a1tRoutes[r].tDestination, l.routes[r][0].c_str());
    ip_addr_str_to_numb(&i.a1tRoutes[r].tNetmask, l.routes[r][1].c_str());
    ip_addr_str_to_numb(&i.a1tRoutes[r].tGateway, l.routes[r][2].c_str());
  }
  i.bNofRoutes = static_cast<uint8_t>(l.routes.size());
  i.bIpVersion = l.ip_version;
  return u;
}

class Routing : public VlTest {
 public:
  void SetUp() override {
    real_slots = {VL_SLOT_QOS_ROUTING};
    VlTest::SetUp();
  }

  // The interface exists, is up and carries the address.
  void link(const std::string &name, const std::string &addr, uint8_t prefix) {
    NETSYS_LINK_TYPE l{};
    l.iIndex = static_cast<int>(2 + links_++);
    l.dwFlags = IFF_UP;
    l.dwMtu = 1500;
    rec.set_link(name, l);
    NETSYS_ADDR_TYPE a{};
    a.bFamily = AF_INET;
    a.bPrefixLen = prefix;
    IP_ADDR_NUMB_TYPE n;
    ip_addr_str_to_numb(&n, addr.c_str());
    for (int b = 0; b < 4; ++b) a.abAddr[b] = n.abAddr[3 - b];
    rec.add_addr(name, a);
  }

  // Service svc asks for the VL, the IP layer confirms the line.
  void up(uint8_t svc, uint8_t vl, const Line &l) {
    cc(SV, svc, vl, CC_EV_ACTIVATE);
    cc(IP, svc, vl, CC_EV_ACTIVATED, line_record(l));
  }

  // The rates of the lower process: upstream in bit/s.
  void upstream(uint8_t vl, uint32_t bits) {
    std::vector<uint8_t> body = {CC_INFO_EV_RATES, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_be32(&body[7], bits);
    deliver(msg(MSG_CC_COMMON_INFO, IP, 0, vl, body));
  }

  // The commands since the last call, each as its command line.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const std::vector<std::string> &a : rec.actions()) {
      std::string line;
      for (const std::string &w : a) line += (line.empty() ? "" : " ") + w;
      out.push_back(line);
    }
    rec.clear();
    return out;
  }

  testsupport::NetsysRecord rec;

 private:
  unsigned links_ = 0;
};

using Commands = std::vector<std::string>;

bool contains(const Commands &c, const std::string &line) { return std::find(c.begin(), c.end(), line) != c.end(); }

// VL 1 (VoIP) and then VL 0 (data) in router mode: each gets its table, its address rule and its
// routes; the default route goes to the VoIP line, then to the data line, and back at its stop.
TEST_F(Routing, VoipThenDataLineTakeTablesAndTheDefaultRouteMovesBetweenThem) {
  select_access(ETHERNET, ROUTER);
  list_vl(0, 0);
  list_vl(1, 1);
  link("v0", "192.0.2.10", 24);
  link("v1", "198.51.100.10", 24);

  up(1, 1, {"198.51.100.10", "255.255.255.0", "198.51.100.1", "v1"});
  EXPECT_EQ(commands(), (Commands{
                            "ifconfig v1 mtu 1500 up",
                            "ip rule add from all fwmark 1 table voip",
                            "ip rule add from 198.51.100.10 table voip",
                            "ip route",
                            "ip route add 198.51.100.0/255.255.255.0 dev v1 table voip",
                            "ip route add default via 198.51.100.1 dev v1 table voip",
                            "/usr/sbin/iptables -A INPUT -i v1 -p udp --dport 53 -j DROP",
                            "/usr/sbin/iptables -A INPUT -i v1 -p tcp --dport 53 -j DROP",
                            "ip route add default via 198.51.100.1",
                        }));

  up(0, 0, {"192.0.2.10", "255.255.255.0", "192.0.2.1", "v0", "", "", {{"10.9.0.0", "255.255.0.0", "192.0.2.254"}}});
  EXPECT_EQ(commands(), (Commands{
                            "ifconfig v0 mtu 1500 up",
                            "ip rule add from 192.0.2.10 table data",
                            "ip route",
                            "ip route add 192.0.2.0/255.255.255.0 dev v0 table data",
                            "ip route add 10.9.0.0/255.255.0.0 via 192.0.2.254 dev v0 table data",
                            "ip route add default via 192.0.2.1 dev v0 table data",
                            "ip route add 10.9.0.0/255.255.0.0 via 192.0.2.254 dev v0",
                            "/usr/sbin/iptables -A INPUT -i v0 -p udp --dport 53 -j DROP",
                            "/usr/sbin/iptables -A INPUT -i v0 -p tcp --dport 53 -j DROP",
                            "ip route del default",
                            "ip route",
                            "ip route add default via 192.0.2.1",
                        }));

  // Deletions follow what the table lists.
  rec.answer("ip route list table data", 0,
             "default via 192.0.2.1 dev v0\n10.9.0.0/16 via 192.0.2.254 dev v0\n192.0.2.0/24 dev v0 scope link\n");
  cc(SV, 0, 0, CC_EV_DEACTIVATE, {1});
  EXPECT_EQ(commands(), (Commands{
                            "ip route del default",
                            "ip route",
                            "ip route add default via 198.51.100.1",
                            "/usr/sbin/iptables -D INPUT -i v0 -p udp --dport 53 -j DROP",
                            "/usr/sbin/iptables -D INPUT -i v0 -p tcp --dport 53 -j DROP",
                            "ip route list table data",
                            "ip route del default via 192.0.2.1 dev v0 table data",
                            "ip route list table data",
                            "ip route del 10.9.0.0/16 via 192.0.2.254 dev v0 table data",
                            "ip route list table data",
                            "ip route del 192.0.2.0/24 dev v0 table data",
                            "ip rule del from 192.0.2.10 table data",
                            "ip route del 10.9.0.0/255.255.0.0 via 192.0.2.254 dev v0",
                            "ifconfig v0 mtu 1590 up",
                        }));
}

// A VL listed in the data and the VoIP group: both tables and the mark rule once; the router joining
// and leaving again only counts; each table goes when its last group leaves.
TEST_F(Routing, SecondGroupOfATableOnlyCountsAndTheTableGoesAtZero) {
  select_access(ETHERNET, ROUTER);
  list_vl(0, 0);
  list_vl(1, 0);
  link("v0", "192.0.2.10", 24);
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  up(1, 0, {"192.0.2.10", "255.255.255.0", "192.0.2.1", "v0"});
  const Commands start = commands();
  EXPECT_TRUE(contains(start, "ip rule add from 192.0.2.10 table data"));
  EXPECT_TRUE(contains(start, "ip rule add from 192.0.2.10 table voip"));
  EXPECT_EQ(std::count(start.begin(), start.end(), "ip rule add from all fwmark 1 table voip"), 1);

  cc(SV, VL_SERVICE_ROUTER, 0, CC_EV_ACTIVATE);
  EXPECT_EQ(commands(), Commands{});
  EXPECT_EQ(vl::tVlCtrl.a1tInst[0].a2bRouting[0][0], 2);
  EXPECT_EQ(vl::tVlCtrl.a1tInst[0].a2bRouting[0][1], 2);
  EXPECT_EQ(vl::tVlCtrl.a1tInst[0].a2bRouting[1][1], 2);
  cc(SV, VL_SERVICE_ROUTER, 0, CC_EV_DEACTIVATE);
  EXPECT_EQ(commands(), Commands{});

  cc(SV, 1, 0, CC_EV_DEACTIVATE);
  // The table lists none of its routes any more: only the look-ups, the rules go.
  EXPECT_EQ(commands(), (Commands{"ip route list table voip", "ip route list table voip",
                                  "ip rule del from 192.0.2.10 table voip", "ip rule del from all fwmark 1 table voip"}));
  cc(SV, 0, 0, CC_EV_DEACTIVATE, {1});
  const Commands stop = commands();
  EXPECT_TRUE(contains(stop, "ip rule del from 192.0.2.10 table data"));
  EXPECT_FALSE(contains(stop, "ip rule del from 192.0.2.10 table voip"));
}

// A group's list ends at its first pair that is not used: a line listed behind it gets nothing of
// that group, the line before it gets its table and mark rule.
TEST_F(Routing, AGroupEndsAtItsFirstUnusedPair) {
  select_access(ETHERNET, ROUTER);
  IP_PROFILE_LINE_TYPE &voip = conf().a1tIpProfile[0].atLines[1];
  voip.atVl[0] = {1, 1};
  voip.atVl[1] = {3, 0};
  voip.atVl[2] = {2, 1};
  update_configured_vl_flags(&conf());
  link("v2", "198.51.100.10", 24);
  up(1, 2, {"198.51.100.10", "255.255.255.0", "198.51.100.1", "v2"});
  for (const std::string &c : commands()) EXPECT_EQ(c.find("voip"), std::string::npos) << c;
  link("v1", "192.0.2.10", 24);
  up(1, 1, {"192.0.2.10", "255.255.255.0", "192.0.2.1", "v1"});
  const Commands first = commands();
  EXPECT_TRUE(contains(first, "ip rule add from 192.0.2.10 table voip"));
  EXPECT_TRUE(contains(first, "ip rule add from all fwmark 1 table voip"));
}

// An IPv6-only line adds no table, but its mark rules come and go.
TEST_F(Routing, Ipv6OnlyLineKeepsMarkRulesOnly) {
  select_access(ETHERNET, ROUTER);
  list_vl(1, 1);
  up(1, 1, {"0.0.0.0", "0.0.0.0", "0.0.0.0", "", "", "", {}, 1});
  const Commands start = commands();
  EXPECT_TRUE(contains(start, "ip rule add from all fwmark 1 table voip"));
  for (const std::string &c : start) {
    EXPECT_TRUE(c.find("table voip") == std::string::npos || c.find("fwmark") != std::string::npos) << c;
  }
  cc(SV, 1, 1, CC_EV_DEACTIVATE);
  EXPECT_TRUE(contains(commands(), "ip rule del from all fwmark 1 table voip"));
}

// A normal stop also takes the management table of an internal VL and the VLAN egress maps, so that
// the next activation does not add them a second time.
TEST_F(Routing, NormalStopTakesTheManagementTableAndTheEgressMaps) {
  select_access(ETHERNET, ROUTER);
  list_vl(1, 1);
  conf().a1tIpProfile[0].abBlock3[195 - 188] = 5;
  conf().a1tIpProfile[0].abBlock3[191 - 188] = 6;
  link("v1.7", "198.51.100.10", 24);
  up(1, 1, {"198.51.100.10", "255.255.255.0", "198.51.100.1", "v1.7", "", "v1.7"});
  const Commands start = commands();
  EXPECT_TRUE(contains(start, "vconfig set_egress_map v1.7 5 5"));
  EXPECT_TRUE(contains(start, "vconfig set_egress_map v1.7 6 6"));
  cc(SV, 1, 1, CC_EV_DEACTIVATE);
  const Commands stop = commands();
  EXPECT_TRUE(contains(stop, "vconfig set_egress_map v1.7 5 0"));
  EXPECT_TRUE(contains(stop, "vconfig set_egress_map v1.7 6 0"));

  link("m0", "10.20.0.2", 24);
  up(10, 22, {"10.20.0.2", "255.255.255.0", "10.20.0.1", "m0"});
  EXPECT_TRUE(contains(commands(), "ip rule add from 10.20.0.2 table mgmt"));
  cc(SV, 10, 22, CC_EV_DEACTIVATE);
  EXPECT_TRUE(contains(commands(), "ip rule del from 10.20.0.2 table mgmt"));
}

// An IPTV line translates the source of its IGMP reports while the IPTV service is on it.
TEST_F(Routing, IptvLineTranslatesIgmpSourceWhileTheServiceIsOn) {
  select_access(ETHERNET, ROUTER);
  list_vl(2, 2);
  link("v2", "203.0.113.10", 24);
  up(VL_SERVICE_IGMP, 2, {"203.0.113.10", "255.255.255.0", "203.0.113.1", "v2"});
  auto rule = [](const std::string &op) {
    return "/usr/sbin/iptables -t nat " + op +
           " POSTROUTING -d 224.0.0.22/32 -o v2 -p igmp -j SNAT --to-source 203.0.113.10";
  };
  EXPECT_TRUE(contains(commands(), rule("-A")));
  cc(SV, VL_SERVICE_IGMP, 2, CC_EV_DEACTIVATE);
  EXPECT_TRUE(contains(commands(), rule("-D")));
}

// The throttle: the last row whose threshold is at most the rate in kbit/s.
TEST_F(Routing, ThrottleByLineValueAndRate) {
  struct Case {
    uint8_t access, line_value, transport;
    uint64_t bits;
    uint32_t per_mille;
  };
  const Case cases[] = {
      {ADSL, 0, 0, 20000000, 105},      // table 1, past its last row
      {ADSL, 0, 0, 9216000, 105},       // exactly a threshold
      {ADSL, 0, 0, 9215999, 115},       // just below it
      {ADSL, 11, 0, 96000, 250},
      {ADSL, 2, 0, 300000, 180},        // SHDSL over ATM: table 1
      {ADSL, 2, 1, 300000, 120},        // SHDSL over EFM: table 3
      {ADSL, 2, 7, 300000, 500},        // unknown transport
      {ADSL, 12, 0, 1280000, 55},       // table 2
      {ETHERNET, 3, 0, 9999000, 500},   // table 4 below 10,000 kbit/s
      {ETHERNET, 3, 0, 100000000, 25},
      {ADSL, 13, 0, 5, 500},            // below 1000 bit/s: 0 kbit/s
      {ADSL, 13, 0, 64000, 25},         // table 5
      {ADSL, 7, 0, 64000, 500},         // no table
  };
  for (const Case &c : cases) {
    select_access(c.access, ROUTER);
    ASSERT_TRUE(vl_select(ctx, 0));
    ctx.ptInst->dwLineValue = c.line_value;
    ctx.ptInst->bAccess = c.transport;
    convert_qword_to_prefix_style_bitrate(c.bits, &ctx.ptInst->a1tRate[1]);
    EXPECT_EQ(vl_qos_get_tx_throttle(ctx), c.per_mille) << "line value " << int(c.line_value) << " at " << c.bits;
  }
}

// A slow line (line value 0 at 20,000 kbit/s, router): the shared full tree on the shaping device at
// the throttled rate, the priority filters, the marking chains; all gone again at the stop.
TEST_F(Routing, SlowLineGetsTheSharedTreeAndTheMarkingChains) {
  select_access(ADSL, ROUTER);
  list_vl(0, 0);
  link("v0", "192.0.2.10", 24);
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  cc(IP, 0, 0, CC_EV_LINE_INFO, {0});
  upstream(0, 20000000);
  cc(IP, 0, 0, CC_EV_ACTIVATED, line_record({"192.0.2.10", "255.255.255.0", "192.0.2.1", "v0", "v0"}));
  const Commands start = commands();
  const Commands shaping(std::find(start.begin(), start.end(), "ifconfig v0 txqueuelen 40"), start.end());
  const std::string meta = "tc filter add dev v0 protocol all parent 1:0 pref 10 basic match meta(priority mask 0xff eq ";
  ASSERT_GE(shaping.size(), 25u) << testing::PrintToString(start);
  EXPECT_EQ(Commands(shaping.begin(), shaping.begin() + 25),
            (Commands{
                "ifconfig v0 txqueuelen 40",
                "tc qdisc del dev v0 root",
                "tc qdisc add dev v0 root handle 1:0 hfsc default 30",
                "tc class add dev v0 parent 1:0 classid 1:1 hfsc sc rate 17900000bit ul rate 17900000bit",
                "tc class add dev v0 parent 1:1 classid 1:10 hfsc sc rate 17875000bit ul rate 17900000bit",
                "tc class add dev v0 parent 1:1 classid 1:20 hfsc sc rate 5000bit ul rate 17900000bit",
                "tc class add dev v0 parent 1:1 classid 1:30 hfsc sc rate 20000bit ul rate 17900000bit",
                meta + "5) flowid 1:10",
                meta + "6) flowid 1:10",
                meta + "4) flowid 1:10",
                meta + "7) flowid 1:20",
                "iptables -t mangle -N dns",
                "iptables -t mangle -A dns -p udp --dport 53 -j TOS --set-tos Minimize-Delay",
                "iptables -t mangle -A dns -j RETURN",
                "iptables -t mangle -A POSTROUTING -o v0 -p udp -m tos --tos Minimize-Delay -j CLASSIFY --set-class 1:10",
                "iptables -t mangle -N ack",
                "iptables -t mangle -A ack -m tos ! --tos Normal-Service -j RETURN",
                "iptables -t mangle -A ack -p tcp -m length --length 0:128 -j TOS --set-tos Minimize-Delay",
                "iptables -t mangle -A ack -j RETURN",
                "iptables -t mangle -N smallTCP",
                "iptables -t mangle -A smallTCP -p tcp -m length --length 0:128 -j TOS --set-tos Minimize-Delay",
                "iptables -t mangle -A smallTCP -j RETURN",
                "iptables -t mangle -A POSTROUTING -p tcp -m tcp --tcp-flags SYN,RST,ACK ACK -j ack",
                "iptables -t mangle -A POSTROUTING -p tcp -m tcp ! --tcp-flags SYN,RST,ACK ACK -j smallTCP",
                "iptables -t mangle -A POSTROUTING -o v0 -p tcp -m tos --tos Minimize-Delay -j CLASSIFY --set-class 1:10",
            }));
  EXPECT_EQ(vl::tVlCtrl.dwShapingRate, 20000u);

  // The same rate again changes nothing; a new rate rebuilds the shared tree.
  upstream(0, 20000000);
  EXPECT_EQ(commands(), Commands{});
  upstream(0, 10000000);
  const Commands rebuilt = commands();
  EXPECT_TRUE(contains(rebuilt, "tc qdisc del dev v0 root"));
  EXPECT_TRUE(contains(rebuilt, "tc class add dev v0 parent 1:0 classid 1:1 hfsc sc rate 8950000bit ul rate 8950000bit"));

  cc(SV, 0, 0, CC_EV_DEACTIVATE, {1});
  const Commands stop = commands();
  for (const char *gone : {"iptables -t mangle -X ack", "iptables -t mangle -X smallTCP", "iptables -t mangle -X dns",
                           "tc qdisc del dev v0 root", "ifconfig v0 txqueuelen 1000"}) {
    EXPECT_TRUE(contains(stop, gone)) << gone;
  }
  EXPECT_EQ(vl::tVlCtrl.dwShapingRate, 0xFFFFFFFEu);
  EXPECT_EQ(vl::tVlCtrl.wShapedLines, 0u);
}

// Class 1:10 of a tree below 25,000 bit/s gets the tree's rate, not a wrapped-around one.
TEST_F(Routing, PriorityClassOfATinyTreeDoesNotWrap) {
  select_access(ADSL, 0);
  list_vl(0, 0);
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  cc(IP, 0, 0, CC_EV_LINE_INFO, {13});
  upstream(0, 20000);
  cc(IP, 0, 0, CC_EV_ACTIVATED, line_record({"192.0.2.10", "255.255.255.0", "192.0.2.1", "v0", "v0"}));
  const Commands start = commands();
  EXPECT_TRUE(contains(start, "ifconfig v0 txqueuelen 10"));
  EXPECT_TRUE(contains(start, "tc class add dev v0 parent 1:1 classid 1:10 hfsc sc rate 19500bit ul rate 19500bit"));
}

// Route changes of the BGP module go into the line's tables; texts that are not addresses of the
// family, unknown families and impossible prefix lengths are logged and never reach a command.
TEST_F(Routing, BgpRoutesGoIntoTheTablesAndBadOnesAreDropped) {
  select_access(ETHERNET, ROUTER);
  list_vl(0, 0);
  link("v0", "192.0.2.10", 24);
  up(0, 0, {"192.0.2.10", "255.255.255.0", "192.0.2.1", "v0"});
  commands();
  auto route = [&](uint8_t add, const std::string &prefix, uint16_t length, const std::string &via, uint8_t family) {
    std::vector<uint8_t> body(CE_VL_COMMON_BODY, 0);
    body[0] = CE_VL_EV_ROUTING;
    body[16 - 15] = add;
    memcpy(&body[57 - 15], prefix.data(), prefix.size());
    memcpy(&body[97 - 15], via.data(), via.size());
    put_be16(&body[137 - 15], length);
    body[139 - 15] = family;
    deliver(msg(MSG_CE_VL_COMMON, IPC_VL_CTRL, 0, 0, body));
    return commands();
  };
  EXPECT_EQ(route(1, "203.0.113.0", 24, "192.0.2.1", 2),
            Commands{"/usr/appl/ip route add 203.0.113.0/24 via 192.0.2.1 dev v0 table data"});
  EXPECT_EQ(route(1, "2001:db8:5::", 48, "2001:db8::1", 10),
            Commands{"/usr/appl/ip -6 route add 2001:db8:5::/48 via 2001:db8::1 dev v0 table data"});
  EXPECT_EQ(route(0, "203.0.113.0", 24, "192.0.2.1", 2),
            Commands{"/usr/appl/ip route del 203.0.113.0/24 dev v0 table data"});
  EXPECT_EQ(route(1, "1.2.3.0;reboot", 24, "192.0.2.1", 2), Commands{});
  EXPECT_EQ(route(1, "203.0.113.0", 24, "192.0.2.1", 7), Commands{});
  EXPECT_EQ(route(1, "203.0.113.0", 99, "192.0.2.1", 2), Commands{});
}

// Interface names from the line information that are not names never reach a command.
TEST_F(Routing, InterfaceNamesThatAreNotNamesAreNotUsed) {
  select_access(ETHERNET, ROUTER);
  list_vl(0, 0);
  up(0, 0, {"192.0.2.10", "255.255.255.0", "192.0.2.1", "v0;reboot"});
  for (const std::string &c : commands()) EXPECT_EQ(c.find("reboot"), std::string::npos) << c;
}

}  // namespace
}  // namespace vltest
