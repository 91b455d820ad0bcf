// The router's LAN side, the IGMP proxy and the internal router management in the real appcore
// inside a network and mount namespace of the test's own, with a LAN peer in a namespace of its
// own: Debian's radvd and dibbler-server started by appcore (the sandbox's shims keep their pid and
// state files in the root), rdisc6 and a DHCPv6 Information-Request in the peer, the real iptables.
// kpeer plays vl_ctrl (each line answered with the record of a veth line), test_ctrl, and for the
// router ipv6e_ctrl and dns_ctrl; mcproxy, load_router_modules and unload_nat are the stand-ins of
// sim/bin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/sv_end_to_end.h"

namespace {

using svtest::configured;
using svtest::count;
using svtest::inds;
using svtest::read_file;
using svtest::save;
using testsupport::Topology;

const std::vector<uint8_t> kPrefix = testsupport::unhex("20010db8000102000000000000000000");
const std::vector<uint8_t> kGateway = testsupport::unhex("fe800000000000000000000000000001");
const char *const kLanAddrHex = "20010db8000102000000000000000001";

// Data line 3 with IPv4 and IPv6 (the prefix delegated to it, preferred 3600 s, valid 7200 s, its
// gateway fe80::1), IGMP line 7, the router's LAN line 22.
const svtest::Line kData{3, {192, 0, 2, 2}, "wan3", "", 2, 0, 0, kPrefix, 56, 3600, 7200, kGateway};
const svtest::Line kIgmp{7, {198, 51, 100, 7}, "wan7"};
const svtest::Line kLan{22, {10, 0, 0, 1}, "lan22", "", 2};
const svtest::Line kManagement{25, {10, 25, 0, 1}, "mgmt25"};

std::string menu_list(const std::string &items) {
  return std::string(testsupport::kHandshake) + "list seq=5\n" + "item ACCESS_SELECTED_PROFILE_ID u8@0=3\n" +
         "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3\n" + items + "send-list\n";
}

// The router in router mode: data line 3, IGMP line 7; quick-leave on, SIP port 5060, RTSP 554; the
// management in mode 2 (line 25).
testsupport::Spec router_spec(const svtest::Line &lan = kLan, bool answer_release = false) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "test_ctrl", "ipv6e_ctrl", "dns_ctrl"};
  s.kpeer_options = {
      {"test_ctrl", {"--pass-config", "sv_ctrl"}},
      {"vl_ctrl", svtest::vl_rules({kData, kIgmp, lan, kManagement})},
      // dns_ctrl answers every use of the forwarder and the management's release; the router's release
      // too when asked, else the test answers it.
      {"dns_ctrl", {"on", "MSG_CC_DNS_COMMON", "ev=4", "u8@16=1", "reply", "MSG_CC_DNS_COMMON", "ev=5", ";", "on",
                    "MSG_CC_DNS_COMMON", "ev=4", "u8@16=0", answer_release ? "svc=5" : "svc=10", "reply",
                    "MSG_CC_DNS_COMMON", "ev=5", ";"}}};
  s.menu = menu_list("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2\n"
                     "item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1 u8@80=7 u8@81=1\n"
                     "item IP_PROFILE_CONFIGURATION_ID index=0 sig=4 u16@74=5060 u8@76=1 u16@79=554\n"
                     "item MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@0=2\n");
  s.net.namespaces = {"lan"};
  for (const char *name : {"wan3", "wan7", "mgmt25"}) {
    s.net.veths.push_back({.name = name, .ns = "", .peer = std::string("p") + name, .peer_ns = ""});
  }
  s.net.veths.push_back({.name = "lan22", .ns = "", .peer = "plan22", .peer_ns = "lan"});
  return s;
}

// The index of the first command line that holds the part, -1 none.
long command_at(const std::vector<std::string> &lines, const std::string &part) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

bool runs(Topology &t, const std::string &program) {
  for (const testsupport::ProcInfo &p : t.processes()) {
    if (p.title.find(program) != std::string::npos) return true;
  }
  return false;
}

// No address of the interface is still in duplicate address detection: a server started then
// could not bind its link-local address.
bool settled(Topology &t, const std::string &ifname, const std::string &ns) {
  const testsupport::RunResult r = t.run({"ip", "-6", "addr", "show", "dev", ifname, "tentative"}, ns);
  return r.status == 0 && r.out.empty();
}

// The instance lines of mcproxy's starts, in turn, as the stand-in logged them.
std::vector<std::string> proxy_starts(Topology &t) {
  std::vector<std::string> out;
  std::istringstream in(read_file(t.path("tmp/mcproxy.log")));
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find(" | ");
    if (line.rfind("start ", 0) == 0 && bar != std::string::npos) out.push_back(line.substr(bar + 3));
  }
  return out;
}

std::string golden(const char *name) { return read_file(std::string(SV_GOLDEN_DIR) + "/" + name); }

TEST(SvRouterLanEndToEnd, TheLanSideAdvertisesThePrefixOffersItsAddressAsNameServerRunsTheIgmpProxyAndUndoesIt) {
  Topology t(router_spec());
  if (!t.ok()) return;
  ASSERT_TRUE(t.wait_until([&] { return settled(t, "lan22", "") && settled(t, "plan22", "lan"); }, 30000));
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  testsupport::Peer &dns = t.peer("dns_ctrl");
  testsupport::Peer &ipv6e = t.peer("ipv6e_ctrl");

  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  ASSERT_TRUE(inds(menu, 5, {0, 2}));
  // radvd with the prefix of the data line, the LAN's own advertisements awaited from ipv6e_ctrl,
  // the DNS forwarder asked for.
  EXPECT_TRUE(t.wait_until([&] { return read_file(t.path("etc/radvd.conf")) == golden("radvd_lan22.conf"); }, 30000))
      << read_file(t.path("etc/radvd.conf"));
  ASSERT_TRUE(ipv6e.expect("MSG_CE_IPV6_COMMON str@16=lan22 u8@36=1", nullptr, 30000));
  ASSERT_TRUE(dns.expect("MSG_CC_DNS_COMMON ev=4 svc=5 u8@16=1 u8@17=2 u8@18=5", nullptr, 30000));
  testsupport::RunResult ra;
  ASSERT_TRUE(t.wait_until([&] {
    ra = t.run({"rdisc6", "-1", "-w", "1000", "plan22"}, "lan");
    return ra.out.find("Prefix") != std::string::npos;
  }, 30000)) << ra.out;
  for (const char *part : {"Prefix                   : 2001:db8:1:200::/64", "Valid time              :         7200",
                           "Pref. time              :         3600", "MTU                      :         1492",
                           "Router lifetime           :          300", "Stateful other conf.      :          Yes"}) {
    EXPECT_NE(ra.out.find(part), std::string::npos) << part << "\n" << ra.out;
  }

  // The IGMP proxy for line 7 towards the LAN, RTSP traffic of the LAN marked for it.
  const std::string router_alone = "pinstance myProxy: \"wan7\" ==> \"lan22\";";
  ASSERT_TRUE(t.wait_until([&] { return !proxy_starts(t).empty(); }, 30000));
  EXPECT_EQ(proxy_starts(t), std::vector<std::string>{router_alone});
  EXPECT_NE(read_file(t.path("tmp/mcproxy.log")).find("-f " + t.path("etc/mcproxy.conf") + " |"), std::string::npos);
  EXPECT_EQ(read_file(t.path("etc/mcproxy.conf")), golden("mcproxy_router.conf"));
  std::string mangle;
  ASSERT_TRUE(t.wait_until([&] {
    mangle = save(t, "iptables-save", "mangle");
    return count(mangle, "-i lan22") == 2;
  }, 30000)) << mangle;
  EXPECT_EQ(count(mangle, "-A PREROUTING -i lan22 -m helper --helper rtsp -j MARK --set-xmark 0x8/0xffffffff"), 1u)
      << mangle;
  EXPECT_EQ(count(mangle, "-A PREROUTING -i lan22 -p tcp -m tcp --dport 554 -j MARK --set-xmark 0x8/0xffffffff"), 1u)
      << mangle;

  // ipv6e_ctrl reports the LAN's global address: forwarding, the default route over the data line,
  // and the DHCPv6 server that names the address.
  EXPECT_TRUE(t.run({"ip", "-6", "addr", "add", "2001:db8:1:200::1/64", "dev", "lan22", "nodad"}).status == 0);
  t.send("ipv6e_ctrl", "sv_ctrl",
         std::string("MSG_CE_IPV6_COMMON ev=0 svc=5 len=41 str@16=lan22 hex@36=") + kLanAddrHex + " u8@55=14");
  ASSERT_TRUE(t.wait_until([&] { return runs(t, "dibbler-server"); }, 30000)) << t.log();
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/wan3/accept_ra"), "2\n");
  EXPECT_NE(t.run({"ip", "-6", "route", "show", "default"}).out.find("default via fe80::1 dev wan3"), std::string::npos);
  EXPECT_EQ(read_file(t.path("etc/dibbler/server.conf")), golden("dibbler_server_lan22.conf"));
  testsupport::RunResult reply;
  ASSERT_TRUE(t.wait_until([&] {
    reply = t.run({"python3", std::string(SV_SOURCE_DIR) + "/dhcpv6_information_request.py", "plan22", "2"}, "lan",
                  30000);
    return reply.status == 0;
  }, 60000)) << reply.out;
  EXPECT_NE(reply.out.find("dns 2001:db8:1:200::1\n"), std::string::npos) << reply.out;
  EXPECT_TRUE(runs(t, "radvd"));

  // The management line joins: the proxy is ended and started again with it as a second downstream,
  // its RTSP traffic marked too; when it leaves, the proxy returns to the router's lines alone.
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=01");
  ASSERT_TRUE(inds(menu, 10, {2}));
  const std::string with_management = "pinstance myProxy: \"wan7\" ==> \"lan22\" \"mgmt25\";";
  ASSERT_TRUE(t.wait_until([&] { return proxy_starts(t).size() == 2; }, 30000)) << read_file(t.path("tmp/mcproxy.log"));
  EXPECT_EQ(proxy_starts(t)[1], with_management);
  EXPECT_EQ(count(read_file(t.path("tmp/mcproxy.log")), "end on SIGTERM"), 1u);
  EXPECT_TRUE(t.wait_until([&] { return count(save(t, "iptables-save", "mangle"), "-i mgmt25") == 2; }, 30000));
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=02");
  ASSERT_TRUE(inds(menu, 10, {5}));
  ASSERT_TRUE(t.wait_until([&] { return proxy_starts(t).size() == 3; }, 30000)) << read_file(t.path("tmp/mcproxy.log"));
  EXPECT_EQ(proxy_starts(t)[2], router_alone);
  EXPECT_TRUE(t.wait_until([&] { return count(save(t, "iptables-save", "mangle"), "mgmt25") == 0; }, 30000));

  // The stop: the DNS forwarder released first, then the programs end, the data line takes router
  // advertisements as before, the marks go, forwarding ends, the IGMP proxy stops.
  const size_t before = t.commands().size();
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=02");
  ASSERT_TRUE(dns.expect("MSG_CC_DNS_COMMON ev=4 svc=5 u8@16=0 u8@17=2 u8@18=5", nullptr, 30000));
  t.pump(300);
  EXPECT_TRUE(runs(t, "dibbler-server") && runs(t, "radvd")) << "both wait for the release's answer";
  t.send("dns_ctrl", "sv_ctrl", "MSG_CC_DNS_COMMON ev=5 inst=5 svc=5");
  ASSERT_TRUE(inds(menu, 5, {4, 5}));
  EXPECT_TRUE(t.wait_until([&] { return !runs(t, "dibbler-server") && !runs(t, "radvd"); }, 30000));
  EXPECT_TRUE(ipv6e.expect("MSG_CE_IPV6_COMMON str@16=lan22 u8@36=0", nullptr, 30000));
  const std::vector<std::string> all = t.commands();
  const std::vector<std::string> c(all.begin() + static_cast<long>(before), all.end());
  const long accept_ra = command_at(c, "echo 1 > /proc/sys/net/ipv6/conf/wan3/accept_ra");
  const long marks = command_at(c, "-D PREROUTING -m helper --helper rtsp -i lan22 -j MARK --set-mark 8");
  const long forwarding = command_at(c, "echo 0 > /proc/sys/net/ipv6/conf/all/forwarding");
  EXPECT_GE(accept_ra, 0);
  EXPECT_LT(accept_ra, marks);
  EXPECT_LT(marks, forwarding);
  EXPECT_LT(command_at(c, "dibbler-server"), 0) << "nothing started again";
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/wan3/accept_ra"), "1\n");
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/all/forwarding"), "0\n");
  EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_forward"), "0\n");
  EXPECT_EQ(count(save(t, "iptables-save", "mangle"), "lan22"), 0u);
  EXPECT_TRUE(t.wait_until([&] { return count(read_file(t.path("tmp/mcproxy.log")), "end on SIGTERM") == 3; }, 30000))
      << read_file(t.path("tmp/mcproxy.log"));
  EXPECT_EQ(proxy_starts(t).size(), 3u) << "not started again";
}

TEST(SvRouterLanEndToEnd, ALanLineWhoseInterfaceIsNoNameGetsNoCommandAndOneLogLine) {
  svtest::Line bad = kLan;
  bad.ifname = "lan 22;x";
  Topology t(router_spec(bad, true));
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  ASSERT_TRUE(inds(menu, 5, {0, 2}));
  ASSERT_TRUE(t.wait_log("\"lan 22;x\" is no usable interface name", 30000));
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=02");
  ASSERT_TRUE(inds(menu, 5, {4, 5}));
  for (const std::string &c : t.commands()) {
    EXPECT_EQ(c.find("lan 22"), std::string::npos) << c;
    EXPECT_EQ(c.find("radvd"), std::string::npos) << c;
  }
  EXPECT_EQ(count(t.log(), "\"lan 22;x\" is no usable interface name"), 1u);
  EXPECT_TRUE(t.wait_log("no usable downstream, mcproxy not started", 30000));
  EXPECT_EQ(read_file(t.path("tmp/mcproxy.log")), "") << "not started on a file without a downstream";
}

TEST(SvRouterLanEndToEnd, AProxyThatIgnoresSigtermEndsItsServiceWithASystemErrorAfterItsGuard) {
  testsupport::Spec s = router_spec(kLan, true);
  s.env = {"APPCORE_TIME_SCALE=5"};
  Topology t(s);
  if (!t.ok()) return;
  t.write("tmp/mcproxy.hold", "");
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  ASSERT_TRUE(inds(menu, 5, {0, 2}));
  ASSERT_TRUE(t.wait_until([&] { return proxy_starts(t).size() == 1; }, 30000));
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=02");
  ASSERT_TRUE(inds(menu, 5, {4, 5}));
  ASSERT_TRUE(menu.take([](const testsupport::Frame &f) {
    return f.dir == "RX" && f.name == "MSG_MC_SYSTEM_ERROR" && f.b(0) == 150;
  }, nullptr, 30000));
  const std::string log = read_file(t.path("tmp/mcproxy.log"));
  EXPECT_NE(log.find("SIGTERM ignored"), std::string::npos) << log;
  // Not left running (it would outlive the application): killed at the guard.
  const std::string proc = "/proc/" + std::to_string(std::stoi(log.substr(log.find("start ") + 6)));
  EXPECT_TRUE(t.wait_until([&] { return access(proc.c_str(), F_OK) != 0; }, 30000)) << proc;
}

// A proxy given up at its guard leaves its users' flags set: the next user that comes starts it again,
// with every user's lines.
TEST(SvRouterLanEndToEnd, AProxyGivenUpAtItsGuardIsStartedAgainByItsNextUser) {
  testsupport::Spec s = router_spec();  // dns_ctrl answers the management's release
  s.env = {"APPCORE_TIME_SCALE=5"};
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  ASSERT_TRUE(inds(menu, 5, {0, 2}));
  ASSERT_TRUE(t.wait_until([&] { return proxy_starts(t).size() == 1; }, 30000));

  // The management line joins; the proxy does not end on SIGTERM and is given up at its stop guard.
  t.write("tmp/mcproxy.hold", "");
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=01");
  ASSERT_TRUE(inds(menu, 10, {2}));
  ASSERT_TRUE(menu.take([](const testsupport::Frame &f) {
    return f.dir == "RX" && f.name == "MSG_MC_SYSTEM_ERROR" && f.b(0) == 150;
  }, nullptr, 30000));
  unlink(t.path("tmp/mcproxy.hold").c_str());
  EXPECT_EQ(proxy_starts(t).size(), 1u);

  // The management service leaves and comes back: its return starts the proxy for both users.
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=02");
  ASSERT_TRUE(inds(menu, 10, {5}));
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=01");
  ASSERT_TRUE(inds(menu, 10, {2}));
  ASSERT_TRUE(t.wait_until([&] { return proxy_starts(t).size() == 2; }, 30000)) << read_file(t.path("tmp/mcproxy.log"));
  EXPECT_EQ(proxy_starts(t)[1], "pinstance myProxy: \"wan7\" ==> \"lan22\" \"mgmt25\";");
}

// The internal router management (slot 28) on line 40 beside the management service in mode 2 (line
// 25) with the real dns_ctrl.
testsupport::Spec intern_spec() {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "test_ctrl"};
  s.kpeer_options = {
      {"test_ctrl", {"--pass-config", "sv_ctrl"}},
      {"vl_ctrl", svtest::vl_rules({{25, {10, 25, 0, 1}, "mgmt25"}, {40, {192, 0, 2, 40}, "int40"}})}};
  s.menu = menu_list("item IP_PROFILE_CONFIGURATION_ID index=0 sig=4 u16@74=5060 u16@79=554\n"
                     "item MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@0=2\n");
  for (const char *name : {"mgmt25", "int40"}) {
    s.net.veths.push_back({.name = name, .ns = "", .peer = std::string("p") + name, .peer_ns = ""});
  }
  return s;
}

TEST(SvRouterLanEndToEnd, TheInternalRouterManagementRoutesWhileTheManagementLineIsUp) {
  Topology t(intern_spec());
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  testsupport::Peer &vl = t.peer("vl_ctrl");
  const std::string tcpmss = "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";
  const std::string snat = "-A POSTROUTING -o int40 -j SNAT --to-source 192.0.2.40";
  const auto routing = [&](bool on) {
    return t.wait_until([&] {
      const std::string filter = save(t, "iptables-save", "filter"), nat = save(t, "iptables-save", "nat");
      const bool rules = count(filter, tcpmss) == 1 && count(nat, snat) == 1;
      const bool none = count(filter, "TCPMSS") == 0 && count(nat, "SNAT") == 0;
      return on ? rules && read_file("/proc/sys/net/ipv4/ip_forward") == "1\n" &&
                      filter.find(":FORWARD ACCEPT") != std::string::npos
                : none && read_file("/proc/sys/net/ipv4/ip_forward") == "0\n" &&
                      filter.find(":FORWARD DROP") != std::string::npos;
    }, 30000);
  };

  menu.command("send MSG_MC_REQ class=2 inst=28 hex=01");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=7 svc=28 vl=40 sender=sv_ctrl", nullptr, 30000));
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=01");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=7 svc=10 vl=25", nullptr, 30000));
  ASSERT_TRUE(t.wait_until([&] { return read_file(t.path("tmp/load_router_modules.log")).find(" 5060 554\n") != std::string::npos; },
                           30000));
  EXPECT_TRUE(routing(true)) << save(t, "iptables-save", "filter") << save(t, "iptables-save", "nat");

  // The management line goes down: forwarding closed, the rules taken back, the modules unloaded.
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=02");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=9 svc=10 vl=25", nullptr, 30000));
  EXPECT_TRUE(routing(false)) << save(t, "iptables-save", "filter") << save(t, "iptables-save", "nat");
  ASSERT_TRUE(t.wait_until([&] { return count(read_file(t.path("tmp/unload_nat.log")), "end ") == 1; }, 30000));

  // Up again: the rules are back, the modules loaded a second time.
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=01");
  ASSERT_TRUE(t.wait_until([&] { return count(read_file(t.path("tmp/load_router_modules.log")), "end ") == 2; }, 30000));
  EXPECT_TRUE(routing(true)) << save(t, "iptables-save", "filter") << save(t, "iptables-save", "nat");
  EXPECT_EQ(count(save(t, "iptables-save", "nat"), snat), 1u) << "not twice";
}

}  // namespace
