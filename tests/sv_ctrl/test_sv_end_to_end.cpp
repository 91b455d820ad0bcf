// sv_ctrl in the real appcore, with menusim as the menu, kpeers playing vl_ctrl (activation 7
// answered by 8 with a line record, deactivation 9 by 10) and test_ctrl (the configuration chain's
// link before sv_ctrl), and the real dns_ctrl with its dnsmasq for the management service. The data
// line's relay is the real socat; the client it relays to listens in a namespace of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

// The line record vl_ctrl reports: address 10.1.0.2/16 (first octet last), its interface name.
std::string line_record() {
  // Only the head and the interface name are filled in; every other byte of the 1985-byte record
  // reaches sv_ctrl as zero.
  std::vector<uint8_t> u(1985, 0);
  const uint8_t head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0, 1, 10, 0, 0, 255, 255};
  std::copy(std::begin(head), std::end(head), u.begin());
  const std::string ifname = "v0";
  // The interface name goes in at byte 1752 with no terminator of its own; the zeroed bytes after
  // it end it. It is the same name the data-line test gives its veth.
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

// Builds the topology these tests share: every row, kpeers for vl_ctrl and test_ctrl, and a menu
// script that selects access profile 3. The caller's `menu_config` items go before send-list, so
// they arrive in the same list (seq 5) as the access selection.
testsupport::Spec spec(const std::string &menu_config) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "test_ctrl"};
  // test_ctrl passes the configuration on to sv_ctrl. vl_ctrl passes it on to pptp_ctrl and
  // follows the same rules as svtest::vl_line_rules: ev 7 is answered by ev 8 with the line record
  // at byte 16, and ev 9 by a 2-byte ev 10.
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

// An indication the menu receives (RX) for class 2, with the slot as instance and the event in
// body byte 0.
bool ind(const Frame &f, int slot, int event) {
  return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 2 && static_cast<int>(f.inst) == slot &&
         f.b(0) == event;
}

// Takes the events one after the other, each with menu.take's default wait. The first one not seen
// fails, with that event and slot appended to the message.
testing::AssertionResult inds(testsupport::Menu &menu, int slot, const std::vector<int> &events) {
  for (int e : events) {
    testing::AssertionResult r = menu.take([&](const Frame &f) { return ind(f, slot, e); });
    if (!r) return r << " (MSG_MC_IND " << e << " of slot " << slot << ")";
  }
  return testing::AssertionSuccess();
}

// The configuration reaches vl_ctrl as sv_ctrl got it, byte for byte.
void expect_chain_passed(Topology &t) {
  // `before` is the configuration as test_ctrl's peer sees it and `after` as it reaches vl_ctrl.
  // Comparing their hex dumps makes any byte sv_ctrl changed fail with both dumps shown.
  Msg before, after;
  // ASSERT in a void helper only returns from the helper; the calling test goes on after a failure
  // here.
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
  // When the topology could not be built, the test ends here without a failure.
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
  // Retries the IPv6 connect for up to 30 s, each try capped at 5 s, because the relay may listen
  // only some time after the indications. `r` keeps the last try's output for the failure message.
  ASSERT_TRUE(t.wait_until([&] {
    r = t.run({"socat", "-u", "TCP6:[::1]:80", "STDOUT"}, "", 5000);
    return r.out.find("relayed") != std::string::npos;
  }, 30000)) << r.out;

  // The stop takes the lines down and ends the relays.
  menu.command("send MSG_MC_REQ class=2 inst=0 hex=02");
  ASSERT_TRUE(vl.expect_in_order({"MSG_CC_COMMON ev=9 svc=0 vl=3 u8@16=1 u8@17=0", "MSG_CC_COMMON ev=9 svc=0 vl=4"}));
  ASSERT_TRUE(inds(menu, 0, {4, 5}));
  // Passes only once no listed process title contains "socat".
  EXPECT_TRUE(t.wait_until([&] {
    for (const auto &p : t.processes()) {
      if (p.title.find("socat") != std::string::npos) return false;
    }
    return true;
  }, 30000)) << "the relays ended";
  // For 300 ms there must be no deactivation for service 6.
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
  // Starting slot 10 also brings indication 0 for slot 26.
  ASSERT_TRUE(inds(menu, 26, {0})) << "the IGMP proxy service is asked for";
  // Activated once dns_ctrl has its forwarder running.
  ASSERT_TRUE(menu.take([](const Frame &f) { return ind(f, 10, 2); }, nullptr, 30000));
  auto dnsmasq_runs = [&] {
    for (const auto &p : t.processes()) {
      if (p.title.find("dnsmasq") != std::string::npos) return true;
    }
    return false;
  };
  // Checked once, right after the activated indication, with no wait.
  EXPECT_TRUE(dnsmasq_runs());
  menu.command("send MSG_MC_REQ class=2 inst=10 hex=02");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=9 svc=10 vl=25 u8@16=1", nullptr, 30000));
  ASSERT_TRUE(inds(menu, 10, {4, 5}));
  EXPECT_TRUE(t.wait_until([&] { return !dnsmasq_runs(); }, 30000)) << "released: the forwarder ends";
}

// The VoIP service without a local server, with the stand-ins of the user agent and the driver
// scripts: registrar 198.51.100.5 over UDP, line 192.0.2.20.
std::string voip_line_record() {
  // Only offsets 6 and 38 are filled, each with a four-byte address stored first octet last, as in
  // line_record.
  std::vector<uint8_t> u(1985, 0);
  const uint8_t addr[] = {20, 2, 0, 192}, dns[] = {53, 2, 0, 192};
  std::copy(std::begin(addr), std::end(addr), u.begin() + 6);
  std::copy(std::begin(dns), std::end(dns), u.begin() + 38);
  return testsupport::hex(u);
}

// A file that is missing or cannot be opened reads as an empty string, which the empty-log check
// below also accepts.
std::string read_root(Topology &t, const std::string &rel) {
  std::ifstream f(t.path(rel));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SvEndToEnd, TheVoipServiceRegistersItsUserAgentAndStopsIt) {
  // Codec entries {id, mode}: PCMA on, PCMU on, G722 off, the rest without a line.
  std::string codecs = "01010004" "0800";
  for (int k = 3; k < 16; ++k) codecs += "0003";
  testsupport::Spec s = spec(
      "item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@40=5 u8@41=1\n"
      "item IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=0\n"
      "item IP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=1 u8@2=46 u8@4=0 u8@5=96\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=0 str@1=0301234567 str@51=secret u16@142=5004 u16@144=5020 "
      "u8@146=1 hex@156=" + codecs + "\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=1 u8@1=0 hex@2=056433c6\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=1\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=4 str@0=appcore\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=7 u16@0=5060 u16@2=5060 u8@4=0\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@0=1 u16@1=3600 u8@3=1\n"
      "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=11 u8@0=1\n");
  // The same vl_ctrl rules as in spec, but activations are answered with the VoIP line record.
  s.kpeer_options["vl_ctrl"] = {"--pass-config", "pptp_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON",
                                "ev=8", "len=1986", "hex@16=" + voip_line_record(), ";", "on", "MSG_CC_COMMON", "ev=9",
                                "reply", "MSG_CC_COMMON", "ev=10", "len=2", ";"};
  // The placeholder files create var/log and etc under the root before the topology starts.
  s.prepare = [](Topology &t) { t.write("var/log/.keep", ""); t.write("etc/.keep", ""); };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(menu.check("expect-list-ack"));
  menu.command("send MSG_MC_REQ class=2 inst=1 hex=01");
  // Until the menu's configuration arrives, the start stops at indication 8.
  ASSERT_TRUE(inds(menu, 1, {0, 1, 8}));
  EXPECT_TRUE(read_root(t, "var/log/drv_scripts.log").empty()) << "nothing runs before the menu's configuration";
  menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
  ASSERT_TRUE(inds(menu, 1, {2}));
  EXPECT_EQ(read_root(t, "var/log/drv_scripts.log"), "ins.voip\n");
  std::ifstream g(std::string(SIP_GOLDEN_DIR) + "/pjsip_ipv4_registrar.conf");
  std::stringstream want;
  want << g.rdbuf();
  EXPECT_EQ(read_root(t, "etc/pjsip.conf"), want.str());
  const std::string ua = read_root(t, "var/log/zelvo_sip_ua.log");
  // The agent's log must show the same argument list the unit test expects (kUa), and that it was
  // given SCHED_RR priority 99.
  EXPECT_NE(ua.find("argv --serviceid=1 --config-file=/etc/pjsip.conf --log-level=0\n"), std::string::npos) << ua;
  EXPECT_NE(ua.find("sched SCHED_RR 99\n"), std::string::npos) << ua;
  ASSERT_TRUE(menu.take([](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_SERVICE" && f.b(0) == 4; }));

  menu.command("send MSG_MC_REQ class=2 inst=1 hex=02");
  ASSERT_TRUE(menu.take([](const Frame &f) {
    return f.dir == "RX" && f.name == "MSG_MC_SERVICE" && f.b(0) == 7 && f.b(1) == 6;
  }, nullptr, 30000));
  ASSERT_TRUE(inds(menu, 1, {4, 5}));
  EXPECT_EQ(read_root(t, "var/log/drv_scripts.log"), "ins.voip\nrm.voip\n");
  // The stop request (event 30, stop flag 0) as the agent received it.
  const std::string got = read_root(t, "var/log/zelvo_sip_ua.log");
  // Uses the first received MSG_CE_SERVICE_COMMON line. If that line has no newline, find gives
  // npos and substr takes the rest of the log.
  const size_t rx = got.find("RX MSG_CE_SERVICE_COMMON(187)");
  ASSERT_NE(rx, std::string::npos) << got;
  const std::string line = got.substr(rx, got.find('\n', rx) - rx);
  EXPECT_NE(line.find("svc=1 "), std::string::npos) << line;
  EXPECT_NE(line.find("from=sv_ctrl(2)"), std::string::npos) << line;
  // The body is 188 bytes: 0x1e followed by 187 zero bytes, in the log's run notation.
  EXPECT_NE(line.find("body[188]=1e+187*00"), std::string::npos) << line;
}

}  // namespace
