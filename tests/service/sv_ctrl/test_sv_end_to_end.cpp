// sv_ctrl in the real appcore, with menusim as the menu, kpeers playing vl_ctrl (activation 7
// answered by 8 with a line record, deactivation 9 by 10) and test_ctrl (the configuration chain's
// link before sv_ctrl), and the real dns_ctrl with its dnsmasq for the management service. The data
// line's relay is the real socat; the client it relays to listens in a namespace of its own.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/sv_end_to_end.h"
#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;
using svtest::ind;
using svtest::inds;

using svtest::spec;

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

// The VoIP service without a local server, with the stand-ins of the user agent and the driver
// scripts: registrar 198.51.100.5 over UDP, line 192.0.2.20.
// With tr069 the line carries TR-069 provisioning (byte 1978).
std::string voip_line_record(bool tr069 = false) {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t addr[] = {20, 2, 0, 192}, dns[] = {53, 2, 0, 192};
  std::copy(std::begin(addr), std::end(addr), u.begin() + 6);
  std::copy(std::begin(dns), std::end(dns), u.begin() + 38);
  u[1978] = tr069 ? 1 : 0;
  return testsupport::hex(u);
}

std::string read_root(Topology &t, const std::string &rel) {
  std::ifstream f(t.path(rel));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The VoIP profile of the golden option file, as the menu sends it, and the service on line 5.
std::string voip_items(const std::string &more = "") {
  // Codec entries {id, mode}: PCMA on, PCMU on, G722 off, the rest without a line.
  std::string codecs = "01010004" "0800";
  for (int k = 3; k < 16; ++k) codecs += "0003";
  return "item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@40=5 u8@41=1\n"
         "item IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=0\n"
         "item IP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=1 u8@2=46 u8@4=0 u8@5=96\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=0 str@1=0301234567 str@51=secret u16@142=5004 "
         "u16@144=5020 u8@146=1 hex@156=" + codecs + "\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=1 u8@1=0 hex@2=056433c6\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=1\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=4 str@0=appcore\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=7 u16@0=5060 u16@2=5060 u8@4=0\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@0=1 u16@1=3600 u8@3=1\n"
         "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=11 u8@0=1\n" + more;
}

testsupport::Spec voip_spec(const std::string &more = "", bool tr069 = false) {
  testsupport::Spec s = spec(voip_items(more));
  s.kpeer_options["vl_ctrl"] = {"--pass-config", "pptp_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON",
                                "ev=8", "len=1986", "hex@16=" + voip_line_record(tr069), ";", "on", "MSG_CC_COMMON", "ev=9",
                                "reply", "MSG_CC_COMMON", "ev=10", "len=2", ";"};
  s.prepare = [](Topology &t) {
    t.write("var/log/.keep", "");
    t.write("etc/.keep", "");
    std::string report = "report 091234567801020304";  // byte 16, u16 0x1234, u16 0x5678, u32 0x01020304
    for (int k = 0; k < 20; ++k) report += "78";
    t.write("etc/srv.script", report + "07\n");
  };
  s.env = {"ZELVO_SIP_SERVER_SCRIPT=/etc/srv.script"};
  return s;
}

// The VoIP line's far end: namespace "sip" behind the veth voip0, which carries the line's address
// 192.0.2.20; there Debian's kamailio is the registrar at 198.51.100.5 (tests/service/sv_ctrl/kamailio.cfg,
// every user's password "secret"). The user agent registers for real, as its option file says.
void with_registrar(testsupport::Spec &s) {
  if (access("/usr/sbin/kamailio", X_OK) != 0 || access("/usr/bin/sipsak", X_OK) != 0) return;
  s.net.namespaces = {"sip"};
  s.net.veths = {{.name = "voip0", .ns = "", .peer = "sip0", .peer_ns = "sip", .addrs = {"192.0.2.20/24"},
                  .peer_addrs = {"192.0.2.1/24", "198.51.100.5/24"}}};
  s.net.commands = {{"", {"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}}};
  s.net.daemons = {{.name = "kamailio",
                    .ns = "sip",
                    .argv = {"/usr/sbin/kamailio", "-f", testsupport::source_path("tests/service/sv_ctrl/kamailio.cfg"), "-DD",
                             "-E", "-Y", "{root}/var/run", "-P", "{root}/var/run/kamailio.pid"},
                    .ready = "registrar ready"}};
  s.env.push_back("ZELVO_SIP_UA_SCRIPT=/etc/ua.script");
  const auto before = s.prepare;
  s.prepare = [before](Topology &t) {
    before(t);
    t.write("etc/ua.script", "ready\nregister-sip\n");
  };
}
bool have_registrar() { return access("/usr/sbin/kamailio", X_OK) == 0 && access("/usr/bin/sipsak", X_OK) == 0; }

std::string golden_file() {
  std::ifstream g(std::string(SIP_GOLDEN_DIR) + "/pjsip_ipv4_registrar.conf");
  std::stringstream want;
  want << g.rdbuf();
  return want.str();
}

bool service_record(const Frame &f, int event, int first) {
  return f.dir == "RX" && f.name == "MSG_MC_SERVICE" && f.b(0) == event && (first < 0 || f.b(1) == first);
}

// The configured menu asks for the VoIP service (slot 1), which waits for its configuration.
testing::AssertionResult voip_requested(testsupport::Menu &menu) {
  const testing::AssertionResult acked = menu.check("expect-list-ack");
  if (!acked) return acked;
  menu.command("send MSG_MC_REQ class=2 inst=1 hex=01");
  return inds(menu, 1, {0, 1, 8});
}

TEST(SvEndToEnd, TheVoipServiceRegistersItsUserAgentAndStopsIt) {
  if (!have_registrar()) GTEST_SKIP() << "no kamailio or sipsak";
  testsupport::Spec s = voip_spec();
  with_registrar(s);
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(voip_requested(menu));
  EXPECT_TRUE(read_root(t, "var/log/drv_scripts.log").empty()) << "nothing runs before the menu's configuration";
  menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
  ASSERT_TRUE(inds(menu, 1, {2}));
  EXPECT_EQ(read_root(t, "var/log/drv_scripts.log"), "ins.voip\n");
  EXPECT_EQ(read_root(t, "etc/pjsip.conf"), golden_file());
  const std::string ua = read_root(t, "var/log/zelvo_sip_ua.log");
  EXPECT_NE(ua.find("argv --serviceid=1 --config-file=/etc/pjsip.conf --log-level=0\n"), std::string::npos) << ua;
  EXPECT_NE(ua.find("sched SCHED_RR 99\n"), std::string::npos) << ua;
  // Registered at the registrar: the agent's report (state 4) reaches the menu.
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 4, 4); }));
  EXPECT_NE(read_root(t, "kamailio.log").find("registered 0301234567 from 192.0.2.20"), std::string::npos)
      << read_root(t, "kamailio.log");

  menu.command("send MSG_MC_REQ class=2 inst=1 hex=02");
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 7, 6); }, nullptr, 30000));
  ASSERT_TRUE(inds(menu, 1, {4, 5}));
  EXPECT_EQ(read_root(t, "var/log/drv_scripts.log"), "ins.voip\nrm.voip\n");
  // The stop request (event 30, stop flag 0) as the agent received it.
  const std::string got = read_root(t, "var/log/zelvo_sip_ua.log");
  const size_t rx = got.find("RX MSG_CE_SERVICE_COMMON(187)");
  ASSERT_NE(rx, std::string::npos) << got;
  const std::string line = got.substr(rx, got.find('\n', rx) - rx);
  EXPECT_NE(line.find("svc=1 "), std::string::npos) << line;
  EXPECT_NE(line.find("from=sv_ctrl(2)"), std::string::npos) << line;
  EXPECT_NE(line.find("body[188]=1e+187*00"), std::string::npos) << line;
}

// A registrar that refuses the account (wrong password): the agent's report (state 8, detail 3)
// gives result code 8 and the agent is stopped; the service ends.
TEST(SvEndToEnd, AVoipAccountTheRegistrarRefusesEndsTheServiceWithResultCode8) {
  if (!have_registrar()) GTEST_SKIP() << "no kamailio or sipsak";
  testsupport::Spec s = voip_spec("item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=0 str@1=0301234567 str@51=wrong "
                                  "u16@142=5004 u16@144=5020 u8@146=1\n");
  with_registrar(s);
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(voip_requested(menu));
  menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 4, 8); }, nullptr, 30000));
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 7, 8); }, nullptr, 30000));
  EXPECT_NE(read_root(t, "kamailio.log").find("challenge 0301234567 from 192.0.2.20"), std::string::npos);
  EXPECT_EQ(read_root(t, "kamailio.log").find("registered 0301234567"), std::string::npos);
  ASSERT_TRUE(inds(menu, 1, {4, 5}));
}

// An agent that cannot have its real-time priority (the application lacks CAP_SYS_NICE here and
// may not use real-time priorities) does not run: its control process logs the error at severity 3
// and ends the agent at once; the end is reported (result code 6), the drivers removed, the
// service ended.
TEST(SvEndToEnd, AUserAgentWithoutItsRealTimePriorityDoesNotRun) {
  // A child of the test process runs it: the capability goes from its bounding set for good.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit rt{0, 0};
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 || setrlimit(RLIMIT_RTPRIO, &rt) != 0) _exit(77);
    {
      Topology t(voip_spec());
      if (t.ok()) {
        testsupport::Menu &menu = t.menu();
        EXPECT_TRUE(voip_requested(menu));
        menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
        EXPECT_TRUE(menu.take([](const Frame &f) { return service_record(f, 7, 6); }, nullptr, 30000));
        EXPECT_TRUE(inds(menu, 1, {4, 5}));
        EXPECT_TRUE(t.wait_log("Error on sched_setscheduler: Operation not permitted"));
        EXPECT_EQ(read_root(t, "var/log/drv_scripts.log"), "ins.voip\nrm.voip\n");
        EXPECT_EQ(read_root(t, "var/log/zelvo_sip_ua.log").find("register"), std::string::npos) << "the agent did not run on";
      }
    }
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop CAP_SYS_NICE";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scenario failed (its failures are above)";
}

// The text of bytes as kpeer prints them.
std::string hex_of(const std::string &text) {
  return testsupport::hex(std::vector<uint8_t>(text.begin(), text.end()));
}

// With the local server: users on, outside accounts 2001 and 2002; then a start without it.
TEST(SvEndToEnd, TheLocalSipServerServesTheAgentAndTheProfileComesBack) {
  Topology t(voip_spec("item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=13 u8@0=1 u8@1=1 u8@2=0 u8@3=1 u8@4=1 u8@5=1\n"
                       "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=14 str@0=2001 str@21=pw1 str@63=2002 "
                       "str@84=pw2\n"));
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(voip_requested(menu));
  // The server's report (sent once it has its users), its three numbers in the menu's byte order.
  Frame report;
  ASSERT_TRUE(menu.take_rx("MSG_MC_SERVICE", &report));
  const std::vector<uint8_t> want = {6, 9, 0x34, 0x12, 0x78, 0x56, 4, 3, 2, 1, 0x78};
  EXPECT_EQ(std::vector<uint8_t>(report.body.begin(), report.body.begin() + 11), want);
  EXPECT_EQ(report.b(30), 7);
  menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
  ASSERT_TRUE(inds(menu, 1, {2}));
  const std::string srv = read_root(t, "var/log/zelvo_sip_server.log");
  EXPECT_NE(srv.find("argv 5061 0 192.0.2.20 0000:0000:0000:0000:0000:0000:0000:0000 1 1\n"), std::string::npos)
      << srv;
  const std::string file = read_root(t, "etc/pjsip.conf");
  const size_t at = file.find("--password=");
  ASSERT_NE(at, std::string::npos) << file;
  const std::string password = file.substr(at + 11, file.find('\n', at) - at - 11);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_NE(file.find("--local-port=5061\n"), std::string::npos) << file;
  EXPECT_NE(file.find("--id=sip:1000@192.0.2.20\n"), std::string::npos) << file;
  // Entry 0 is the agent's account with the file's password; six entries in all.
  EXPECT_NE(srv.find("body[188]=30010000" + hex_of("1000")), std::string::npos) << srv;
  EXPECT_NE(srv.find(hex_of(password)), std::string::npos) << srv;
  size_t entries = 0;
  for (size_t p = srv.find("body[188]=3001"); p != std::string::npos; p = srv.find("body[188]=3001", p + 1)) ++entries;
  EXPECT_EQ(entries, 6u);
  EXPECT_EQ(t.log().find(password), std::string::npos) << "the local password is never logged";
  // Stop: the agent, then the server with stop flag 1.
  menu.command("send MSG_MC_REQ class=2 inst=1 hex=02");
  ASSERT_TRUE(inds(menu, 1, {4, 5}));
  const std::string ua = read_root(t, "var/log/zelvo_sip_ua.log");
  const std::string after = read_root(t, "var/log/zelvo_sip_server.log");
  EXPECT_NE(ua.find("body[188]=1e+187*00"), std::string::npos) << ua;
  EXPECT_NE(after.find("body[188]=3201"), std::string::npos) << after;

  // The next start without the server: the profile's own account again.
  menu.command("list seq=6");
  menu.command("item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=13 u8@0=0");
  menu.command("send-list");
  ASSERT_TRUE(voip_requested(menu));
  menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
  ASSERT_TRUE(inds(menu, 1, {2}));
  EXPECT_EQ(read_root(t, "etc/pjsip.conf"), golden_file());
}

// The menu starts the VoIP service and sends its configuration when the service waits for it.
testing::AssertionResult start_and_configure(testsupport::Menu &menu) {
  testing::AssertionResult r = menu.check("expect-list-ack");
  if (!r) return r;
  menu.command("send MSG_MC_REQ class=2 inst=1 hex=01");
  r = inds(menu, 1, {0, 1, 8});
  if (!r) return r;
  menu.command("send MSG_MC_CONF class=2 inst=1 hex=01");
  return testing::AssertionSuccess();
}

// Starts that fail before the user agent runs: each reported once with its code, the service ended,
// no agent started, and nothing of the driver script left running.
TEST(SvEndToEnd, VoipStartsThatFailBeforeTheAgentEndTheService) {
  struct Row {
    const char *name;
    std::string menu;
    std::vector<std::string> env;
    int code;
    std::string drv_log;  // the driver scripts' calls; "hangs" lines checked apart
  };
  const std::vector<Row> rows = {
      {"ins.voip exits 3", "", {"DRV_STUB_RC_ins_voip=3"}, 4, "ins.voip\n"},
      // It is asked to end at its timer (25 s, 2.5 s here): a signal is a failed ins.voip.
      {"ins.voip hangs", "", {"DRV_STUB_HANG_ins_voip=1", "APPCORE_TIME_SCALE=10"}, 4, "ins.voip\n"},
      {"IPv6 registrar on an IPv4-only line", "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=1 u8@1=1\n", {},
       1, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::Spec s = voip_spec(r.menu);
    s.env.insert(s.env.end(), r.env.begin(), r.env.end());
    Topology t(s);
    if (!t.ok()) return;
    testsupport::Menu &menu = t.menu();
    ASSERT_TRUE(start_and_configure(menu));
    ASSERT_TRUE(menu.take([&](const Frame &f) { return service_record(f, 7, r.code); }, nullptr, 30000));
    ASSERT_TRUE(inds(menu, 1, {4, 5}));
    std::string drv = read_root(t, "var/log/drv_scripts.log");
    const size_t hangs = drv.find("ins.voip hangs ");
    if (hangs != std::string::npos) {
      const pid_t pid = static_cast<pid_t>(std::stol(drv.substr(hangs + 15)));
      EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH) << "the hung script " << pid << " still exists";
      drv.erase(hangs, drv.find('\n', hangs) + 1 - hangs);
    }
    EXPECT_EQ(drv, r.drv_log);
    EXPECT_TRUE(read_root(t, "var/log/zelvo_sip_ua.log").empty()) << "no user agent";
    EXPECT_FALSE(menu.take([](const Frame &f) { return service_record(f, 7, -1); }, nullptr, 500))
        << "the failure is reported once";
  }
}

// A registrar given by name in DNS mode 0 is looked up as the SRV name "_sip._udp.<name>"; kpeer
// plays dnslookup. Without an address and with lookup code 52 the start fails with 9; with one the
// menu gets the result (event 10) and the agent registers.
TEST(SvEndToEnd, AVoipRegistrarByNameIsLookedUpAsSrvRecord) {
  struct Row {
    const char *name;
    std::string answer;  // the event-40 fields
    bool up;
  };
  const std::vector<Row> rows = {
      {"no address, lookup code 52", "u8@116=52", false},
      {"an IPv4 address", "u8@115=1 hex@117=096433c6", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::Spec s = voip_spec("item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=1 u8@1=2 "
                                    "str@22=sip.example.net\n"
                                    "item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=0\n");
    s.kpeers.push_back("dnslookup");
    Topology t(s);
    if (!t.ok()) return;
    testsupport::Menu &menu = t.menu();
    ASSERT_TRUE(start_and_configure(menu));
    Msg req;
    ASSERT_TRUE(t.peer("dnslookup").expect("MSG_CE_DNSLOOKUP_COMMON ev=0", &req));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&req.bytes[16])), "_sip._udp.sip.example.net");
    t.send("dnslookup", "sv_ctrl", "MSG_CE_SERVICE_COMMON len=188 ev=40 svc=1 " + r.answer);
    if (!r.up) {
      ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 7, 9); }));
      ASSERT_TRUE(inds(menu, 1, {4, 5}));
      EXPECT_TRUE(read_root(t, "var/log/drv_scripts.log").empty()) << "no driver script without an address";
      continue;
    }
    Frame found;
    ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 10, -1); }, &found));
    EXPECT_EQ(found.b(115 - 15), 1) << "IPv4 found";
    ASSERT_TRUE(inds(menu, 1, {2}));
    EXPECT_EQ(read_root(t, "var/log/drv_scripts.log"), "ins.voip\n");
  }
}

// A line provisioned by TR-069 with the profile's switch on: the account comes from tr069_ctrl (a
// kpeer), not from the menu; the menu sees it without its password.
TEST(SvEndToEnd, RemoteManagedVoipDataComeFromTr069Ctrl) {
  testsupport::Spec s = voip_spec("item VOIP_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@2=1\n", true);
  s.kpeers.push_back("tr069_ctrl");
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(menu.check("expect-list-ack"));
  menu.command("send MSG_MC_REQ class=2 inst=1 hex=01");
  ASSERT_TRUE(inds(menu, 1, {0, 1}));
  ASSERT_TRUE(t.peer("tr069_ctrl").expect("MSG_CC_TR069 len=4 ev=2 svc=1 test=110"));
  t.send("tr069_ctrl", "sv_ctrl",
         "MSG_CC_TR069 len=2092 ev=3 svc=1 test=110 u8@16=1 str@18=sip:4711@acs.example.net str@83=user4711 "
         "str@148=topsecret str@1977=198.51.100.7:5070");
  Frame account, proxy;
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 11, -1); }, &account));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&account.body[1])), "4711");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&account.body[51])), "user4711");
  EXPECT_EQ(std::vector<uint8_t>(account.body.begin() + 101, account.body.begin() + 152), std::vector<uint8_t>(51, 0))
      << "the password goes to the menu as zeros";
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 12, -1); }, &proxy));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&proxy.body[1])), "198.51.100.7:5070");
  ASSERT_TRUE(inds(menu, 1, {2}));
  const std::string file = read_root(t, "etc/pjsip.conf");
  EXPECT_NE(file.find("--registrar=sip:198.51.100.7:5070\n"), std::string::npos) << file;
  EXPECT_EQ(t.log().find("topsecret"), std::string::npos) << "the password is never logged";
}

// The processes, zombies included, whose parent is pid.
int children_of(pid_t pid) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat) || stat.rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++n;
  }
  return n;
}

// A stop while ins.voip hangs waits for the script's end for the removal timer (25 s, 2.5 s here):
// then the service gives up with code 6 and a system error, and kills the script; its end is
// reaped afterwards, so it does not stay.
TEST(SvEndToEnd, AStopWhileTheDriverScriptHangsKillsItAtTheRemovalTimer) {
  testsupport::Spec s = voip_spec();
  s.env.insert(s.env.end(), {"DRV_STUB_HANG_ins_voip=1", "APPCORE_TIME_SCALE=10"});
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(start_and_configure(menu));
  ASSERT_TRUE(t.wait_until([&] { return read_root(t, "var/log/drv_scripts.log").find(" hangs ") != std::string::npos; }));
  menu.command("send MSG_MC_REQ class=2 inst=1 hex=02");
  ASSERT_TRUE(menu.take([](const Frame &f) { return service_record(f, 7, 6); }, nullptr, 30000));
  ASSERT_TRUE(menu.take_rx("MSG_MC_SYSTEM_ERROR"));
  ASSERT_TRUE(inds(menu, 1, {5}));
  const std::string drv = read_root(t, "var/log/drv_scripts.log");
  const pid_t pid = static_cast<pid_t>(std::stol(drv.substr(drv.find(" hangs ") + 7)));
  EXPECT_TRUE(t.wait_until([&] { return kill(pid, 0) == -1 && errno == ESRCH; })) << "the hung script " << pid;
  EXPECT_EQ(drv.find("rm.voip"), std::string::npos) << drv;
  // Its control process, zombie or not, is no child of sv_ctrl any more.
  const pid_t sv = t.pid_of("sv_ctrl");
  EXPECT_TRUE(t.wait_until([&] { return children_of(sv) == 0; })) << children_of(sv) << " children of sv_ctrl\n" << t.log();
}

}  // namespace
