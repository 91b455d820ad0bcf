// The test types on the whole device, started, stopped and released from the menu only, with every
// row of the module table real.
//
// Over scenario 1's Ethernet line by DHCPv4: the IP tests and the transfer tests. The ISP ("isp",
// Debian's dnsmasq as its DHCP and name server) routes to the far side ("far") over a link of MTU
// 1492; at the far side Python's http.server serves the download's file and the web browser's page
// (Debian's lynx renders it), curl is the client of the device's FTP server, the port check's client
// connects to an open and a closed port of the far side found by name, and the network scan (the
// device's nmap over Debian's nmap) finds the ISP and the far side on their link.
//
// Over the same line in a device of its own: the iperf client and server and the truepace test (its
// path MTU search, its two runs) against Debian's iperf3 at the far side, the FTP upload to
// pyftpdlib and the quoll upload to the quoll server stand-in there, the FTP download by the far
// side's name and the firmware and configuration updates from pyftpdlib, the stream analyzer on an
// MPEG-2 transport stream ffmpeg multicasts from the ISP (single channel, 16 and its QoS kind 18,
// and the monitor mode, 23 and 24), the channel scan (17) on that channel, the IPTV player (22, the
// player stand-in sim/vlc) on a file Python's http.server serves at the far side, and the Ookla
// test, whose ookla_ctrl (hwstub) test_ctrl starts along the device's search path.
//
// Over the lines of the physical-line service: the device tests that command their line's own
// control program (the optical power meter, the OPM device, the OFF SFP, the spectrum analyzer).
//
// Test types that do not run here: the ATM OAM ping and the VPI/VCI scan need an ATM line (its
// xdsl_ctrl and the ATM driver), the xDSL echo an xDSL line whose xdsl_ctrl measures the echo, and
// the copper test box, the active probe and the LTE scan a USB accessory plugged in (their
// end-to-end tests inject the kernel's hot-plug events); the LTE scan's line besides takes its
// address from pppd over the modem's serial line, which has no stand-in here, so its end-to-end test
// lets kpeer play the service.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"
#include "support/truepace_course.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr const char *kFar = "203.0.113.2";
constexpr unsigned kLine = 3;
constexpr uint64_t kFileSize = 1u << 20;
constexpr uid_t kFtpUid = 65534;

// The host's accounts with the anonymous FTP account of the device's FTP server: its home is in
// the sandbox. Bound over /etc/passwd in the test's own mount namespace, it goes with it.
void bind_private_passwd(Topology &t) {
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "ftp:") != 0) out << line << "\n";
  }
  out << "ftp:x:" << kFtpUid << ":" << kFtpUid << "::" << t.path("ftphome") << ":/usr/sbin/nologin\n";
  t.write("etc-passwd", out.str());
  chmod(t.path("etc-passwd").c_str(), 0644);
  mkdir(t.path("ftphome").c_str(), 0755);
  if (chown(t.path("ftphome").c_str(), kFtpUid, kFtpUid) != 0 ||
      mount(t.path("etc-passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "private /etc/passwd: " << strerror(errno);
  }
}

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "far"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"}),
               {.name = "isp1", .ns = "isp", .peer = "far0", .peer_ns = "far", .mtu = 1492,
                .addrs = {"203.0.113.1/24"}, .peer_addrs = {std::string(kFar) + "/24"}}};
  far.commands = {{"isp", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
                  {"far", {"ip", "route", "add", "198.51.100.0/24", "via", "203.0.113.1"}}};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease, {std::string("far.example.test,") + kFar}),
                 {.name = "far-http",
                  .ns = "far",
                  .argv = {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", kFar, "--directory", "{root}/srv",
                           "8080"},
                  .ready = "Serving HTTP"}};
  // The path MTU test reads the line's interface MTU in the namespace's own sysfs.
  far.sysfs = true;
  testsupport::Spec s = device_spec(far);
  also_prepare(s, [](Topology &t) {
    chmod(t.root().c_str(), 0755);
    t.write("srv/dir/f1m", std::string(kFileSize, 'x'));
    t.write("srv/page.html", "<html><body><pre>first line\nsecond line\nthird line</pre></body></html>\n");
    chmod(t.path("srv").c_str(), 0755);
    chmod(t.path("srv/dir").c_str(), 0755);
    bind_private_passwd(t);
  });
  return s;
}

// Scenario 1's line (an end point, DHCPv4), the destination table (0: the far end by address,
// 2: by name), the IP version chosen by the lookup, and the tests' settings of IP profile 0: ping
// (block 7: 3 requests, 200 ms, 100 bytes, fragmentation forbidden), traceroute (block 8: 5 hops,
// 1 query, 1 s), path MTU (block 21: 200 ms, deadline 1, count 1), the downloads' server profile 2
// (block 10) and the FTP server's port 2121 (block 20). Server profile 2: the file f1m in /dir at
// the far side's port 8080, one repetition, four connections.
std::vector<std::string> items() {
  return dhcp_line({
      "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
      "IP_ADDRESS_CONFIGURATION_ID index=0 u8@0=0 ip@1=" + std::string(kFar),
      "IP_ADDRESS_CONFIGURATION_ID index=2 u8@0=2 str@21=far.example.test",
      "IP_VERSION_TEST_CONFIGURATION_ID u8@0=0",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=7 u8@0=0 u32@1=3 u16@5=200 u16@7=100 u8@9=1",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@0=0 u16@1=5 u16@3=1 u16@5=1000",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=21 u8@0=0 u16@1=200 u8@3=1 u8@4=1",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@0=2 u8@1=2",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=20 u16@0=2121",
      "SERVER_PROFILE_CONFIGURATION_ID index=2 sig=0 str@0=f1m",
      "SERVER_PROFILE_CONFIGURATION_ID index=2 sig=1 str@0=" + std::string(kFar) + ":8080/dir u16@80=2121 u16@87=1 u8@180=4",
  });
}

TEST(Scenario, TestTypesOverTheLine) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(items()));
  const Os before = os(t);

  ASSERT_TRUE(d.start_data(kLine));
  TestRun test(d);

  d.say("ping to the far side by its address: three replies through the ISP's router");
  Records recs = test.run(2);
  ASSERT_GE(recs.size(), 3u) << testsupport::hex(recs.empty() ? Bytes{} : recs.back());
  EXPECT_EQ(ids(recs), (V{54, 2, 2, 2, 3, 0}));
  EXPECT_EQ(recs.front(), (Bytes{54, 0})) << "IPv4";
  EXPECT_EQ(u32_at(recs[1], 1), 80u) << "bytes of the first reply: 72 + 8";
  const Bytes &stats = recs[recs.size() - 2];
  ASSERT_EQ(stats.size(), 34u);
  EXPECT_EQ((V{static_cast<int>(u32_at(stats, 1)), static_cast<int>(u32_at(stats, 5)), stats[33]}), (V{3, 3, 0}));
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_NE(test.log("ping").find(std::string("ping -I ") + kLease + " -n -i 0.200 -M do -y 3 -s 72 -c 3 " + kFar),
            std::string::npos)
      << test.log("ping");
  ASSERT_TRUE(test.release(2));

  d.say("ping by name: dnslookup asks the ISP's name server the line's lease named");
  ASSERT_TRUE(d.send_list({"IP_PROFILE_CONFIGURATION_ID index=0 sig=7 u8@0=2 u32@1=2 u16@5=200 u16@7=100 u8@9=1"}));
  recs = test.run(2);
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Bytes{54, 0})) << "only an IPv4 address for the name";
  EXPECT_EQ(recs[1][0], 53) << "the lookup's result";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_NE(testsupport::read_file(t.path("isp-dhcp.log")).find(std::string("query[A] far.example.test from ") + kLease),
            std::string::npos);
  ASSERT_TRUE(test.release(2));

  d.say("path MTU to the far side: the ISP's far link has 1492");
  recs = test.run(30);
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.front(), (Bytes{54, 0}));
  const Bytes &found = recs[recs.size() - 2];
  ASSERT_EQ(found.size(), 7u);
  EXPECT_EQ((V{found[0], u16_at(found, 1)}), (V{110, 1492}));
  for (size_t i = 1; i + 2 < recs.size(); ++i) EXPECT_EQ(recs[i][0], 109) << i;
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 99}));
  EXPECT_NE(test.log("ping").find(std::string("ping -I ") + kLease + " -n -i 0.200 -M do -y 3 -s 28 -w 2 -c 1 " + kFar),
            std::string::npos)
      << test.log("ping");
  ASSERT_TRUE(test.release(30));

  d.say("traceroute to the far side: the ISP's router, then the far end");
  recs = test.run(3);
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.front(), (Bytes{54, 0}));
  std::vector<std::string> hops;
  for (const Bytes &r : recs) {
    if (r[0] != 4 || r.size() != 106 || r[5] == 0) continue;
    hops.push_back(std::to_string(r[89]) + "." + std::to_string(r[88]) + "." + std::to_string(r[87]) + "." +
                   std::to_string(r[86]));
  }
  EXPECT_EQ(hops, (std::vector<std::string>{kIsp, kFar}));
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 12}));
  EXPECT_NE(test.log("traceroute").find(std::string("traceroute -m 5 -q 1 -w 1.000 -s ") + kLease + " -b 3 -I " + kFar),
            std::string::npos)
      << test.log("traceroute");
  ASSERT_TRUE(test.release(3));

  d.say("an HTTP download of 1 MiB from the far side's web server, four connections");
  recs = test.run(13);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0})) << "passed, file complete, a normal end with 0";
  for (size_t i = 0; i + 1 < recs.size(); ++i) {
    ASSERT_EQ(recs[i][0], 6);
    ASSERT_EQ(recs[i].size(), 85u);
  }
  const Bytes &last = recs[recs.size() - 2];
  EXPECT_EQ(Bytes(last.begin() + 13, last.begin() + 18), (Bytes{2, 0xE8, 0x03, 0, 0})) << "1 MiB in all";
  EXPECT_EQ(Bytes(last.begin() + 23, last.begin() + 28), (Bytes{2, 0xE8, 0x03, 0, 0})) << "1 MiB a file";
  EXPECT_EQ(last[29], 100);
  EXPECT_NE(test.log("axel").find(std::string("axel http://") + kFar + ":8080/dir/f1m -y 3 -n4 -I " + kLease),
            std::string::npos)
      << test.log("axel");
  EXPECT_NE(testsupport::read_file(t.path("far-http.log")).find("GET /dir/f1m"), std::string::npos);
  ASSERT_TRUE(test.release(13));

  d.say("the FTP server on the line's address, port 2121; curl at the far side uploads and lists");
  test.start(9);
  const Bytes started = test.record(13);
  ASSERT_EQ(started.size(), 23u);
  Bytes want = {13, 1};
  for (uint8_t b : ip_le(kLease)) want.push_back(b);
  want.push_back(0);
  EXPECT_EQ(Bytes(started.begin(), started.begin() + 7), want) << "the line's IPv4 address as held, no IPv6";
  const std::string url = std::string("ftp://") + kLease + ":2121/";
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
    return t.run(args, "far");
  };
  ASSERT_TRUE(t.wait_until([&] { return curl({url}).status == 0; })) << "the server takes logins";
  t.write("up.txt", "uploaded from the far side\n");
  EXPECT_EQ(curl({"-T", t.path("up.txt"), url + "up.txt"}).status, 0);
  const testsupport::RunResult list = curl({url});
  EXPECT_NE(list.out.find("up.txt"), std::string::npos) << list.out;
  test.request(2, 9);
  recs = test.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 1}));
  EXPECT_NE(curl({url}).status, 0) << "the server is gone";
  ASSERT_TRUE(test.release(9));

  d.say("the text web browser: lynx renders the far side's page, its three lines to the menu");
  ASSERT_TRUE(d.send_list({"URL_CONFIGURATION_ID index=4 str@0=http://" + std::string(kFar) + ":8080/page.html",
                           "IP_PROFILE_CONFIGURATION_ID index=0 sig=18 u8@0=4"}));
  recs = test.run(56);
  ASSERT_EQ(ids(recs), (V{79, 80, 80, 80, 0}));
  const char *lines[] = {"first line", "second line", "third line"};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ((V{recs[1 + l][1], recs[1 + l][39]}), (V{l, l == 2 ? 1 : 0}));
    EXPECT_STREQ(reinterpret_cast<const char *>(&recs[1 + l][2]), lines[l]);
  }
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 0}));
  EXPECT_NE(testsupport::read_file(t.path("far-http.log")).find("GET /page.html"), std::string::npos);
  ASSERT_TRUE(test.release(56));

  d.say("the port check of far.example.test (looked up at the ISP): 8080 open, 8081 refused");
  ASSERT_TRUE(d.send_list({"IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@12=2",
                           "PORT_CHECK_CONFIGURATION_ID index=2 sig=0 u8@0=2 str@21=far.example.test",
                           "PORT_CHECK_CONFIGURATION_ID index=2 sig=1 str@0=8080,8081"}));
  recs = test.run(28);
  ASSERT_EQ(ids(recs), (V{54, 53, 157, 156, 157, 156, 157, 0}));
  EXPECT_EQ(recs[0], (Bytes{54, 0}));
  const V pc[] = {{157, 8080, 0, 2}, {156, 8080, 1, 2}, {157, 8081, 1, 2}, {156, 8081, 2, 2}, {157, 8081, 2, 2}};
  for (int i = 0; i < 5; ++i) {
    const Bytes &r = recs[2 + i];
    EXPECT_EQ((V{r[0], u16_at(r, 1), u16_at(r, 3), u16_at(r, 5)}), pc[i]) << i;
  }
  EXPECT_EQ((V{recs[3][7], recs[5][7]}), (V{0, 1})) << "open, refused";
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 147}));
  ASSERT_TRUE(test.release(28));

  d.say("the network scan of 203.0.113.0/30 through the ISP's router: its two hosts found");
  ASSERT_TRUE(d.send_list({"IP_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=0 ip@1=203.0.113.0 ip@5=255.255.255.252"}));
  recs = test.run(27, 120000);
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.front(), (Bytes{87, 0, 0, 0, 0, 0}));
  V hosts;
  for (const Bytes &r : recs) {
    if (r[0] == 84) hosts.push_back(r[1]);
  }
  EXPECT_EQ(hosts, (V{1, 2}));
  const Bytes &complete = recs[recs.size() - 2];
  EXPECT_EQ((V{complete[0], u16_at(complete, 3), complete[5]}), (V{87, 2, 3}));
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 0}));
  EXPECT_NE(test.log("nmap").find(std::string("nmap 3 203.0.113.0/30 ") + kLease), std::string::npos) << test.log("nmap");
  ASSERT_TRUE(test.release(27));

  ASSERT_TRUE(d.stop_data(kLine));
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace

namespace {

// A line of the physical-line service alone (slot 6, VL 20): access profile 3 with the access type,
// mode and physical line given, the service started and the line confirmed when it asks.
testing::AssertionResult line_up(Device &d, unsigned access, unsigned mode, unsigned pl) {
  testing::AssertionResult set =
      d.send_list({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=" + std::to_string(access),
                   "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=" + std::to_string(mode),
                   "IF_PL_CONFIGURATION_ID index=3 u8@0=" + std::to_string(pl) + " u8@1=38"});
  if (!set) return set;
  const size_t from = d.mark();
  d.t.menu().command("send MSG_MC_REQ class=2 inst=" + std::to_string(kPhysical) + " hex=01");
  testing::AssertionResult asked = d.confirm(from, pl);
  if (!asked) return asked;
  testing::AssertionResult r = d.sequence(from, {ind(kPl, pl, 2)});
  if (r) r = d.sequence(from, {ind(kVl, 20, 2)});
  if (r) r = d.sequence(from, {ind(kService, kPhysical, 2)});
  return r;
}

// The menu stops the physical-line service: the line, VL 20 and the service go down.
testing::AssertionResult line_down(Device &d, unsigned pl) {
  const size_t from = d.mark();
  d.stop(kPhysical);
  testing::AssertionResult r = d.sequence(from, {ind(kPl, pl, 4), ind(kPl, pl, 5)});
  if (r) r = d.sequence(from, {ind(kVl, 20, 4), ind(kVl, 20, 5)});
  if (r) r = d.sequence(from, {ind(kService, kPhysical, 4), ind(kService, kPhysical, 5)});
  return r;
}

// The device tests that command the control program of their own physical line, each over its line
// brought up from the menu by the physical-line service (service 6 of the test's request): hal_ctrl
// starts the line's program (hwstub as opm_ctrl, marv_eth_ctrl of the OFF SFP, sp_ctrl) and the
// test takes that program's queue from the service's information. hwstub answers the start and the
// stop of a measurement as the programs do; the measurements themselves are the focused tests'.
// The xDSL echo needs an xDSL line whose xdsl_ctrl runs the echo measurement (hwstub's has none: the
// test would end only by its 120 s guard); the ATM tests an ATM line; the copper test box, the
// active probe and the LTE scan a USB accessory plugged in.
TEST(Scenario, DeviceTestsOverTheirLines) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {})};
  Device d(device_spec(far));
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure({}));
  const Os before = os(t);
  TestRun test(d, kPhysical);

  d.say("an access type that names no physical line: the line fails at once and the service ends");
  ASSERT_TRUE(d.send_list({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=21"}));
  size_t from = d.mark();
  d.t.menu().command("send MSG_MC_REQ class=2 inst=" + std::to_string(kPhysical) + " hex=01");
  ASSERT_TRUE(d.sequence(from, {ind(kVl, 20, 0), ind(kVl, 20, 3), ind(kVl, 20, 5)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kPhysical, 0), ind(kService, kPhysical, 5)}));

  d.say("the optical power meter in SFP cage 1: access 14, physical line 11");
  ASSERT_TRUE(line_up(d, 14, 0, 11));
  EXPECT_TRUE(runs(t, "opm_ctrl --virtualdev=9"));
  d.say("the optical power meter test: started and stopped at opm_ctrl");
  test.start(70);
  ASSERT_TRUE(d.sequence(test.from(), {ind(kTestClass, kTest, 2)}));
  EXPECT_TRUE(program_got(t, "body[9]=00830000000003e8", "opm_ctrl/64")) << "start, 1000 ms";
  test.request(2, 70);
  Records recs = test.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 96, 1, 0, 0, 0, 0})) << "ended by opm_ctrl's stopped report";
  EXPECT_TRUE(program_got(t, "body[3]=0085", "opm_ctrl/64"));
  ASSERT_TRUE(test.release(70));

  d.say("the optical power meter device test: record 12, the start at opm_ctrl, record 0 at the stop");
  test.start(81);
  std::vector<Frame> got;
  ASSERT_TRUE(d.sequence(test.from(), {device_record(12)}, &got));
  EXPECT_EQ((V{static_cast<int>(got[0].cls), static_cast<int>(got[0].body.size())}), (V{9, 24}));
  EXPECT_TRUE(program_got(t, "body[9]=0099+7*00", "opm_ctrl/64")) << "start, no P edition";
  test.request(2, 81);
  ASSERT_TRUE(d.sequence(test.from(), {device_record(12), device_record(0)}, &got));
  ASSERT_TRUE(test.release(81));
  ASSERT_TRUE(line_down(d, 11));

  d.say("the OFF optical SFP in cage 1: access 14, physical line 13");
  ASSERT_TRUE(line_up(d, 14, 0, 13));
  test.start(31);
  ASSERT_TRUE(d.sequence(test.from(), {ind(kTestClass, kTest, 2)}));
  EXPECT_TRUE(program_got(t, "body[3]=008c", "marv_eth_ctrl/70"));
  test.request(2, 31);
  recs = test.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 101, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(program_got(t, "body[3]=008d", "marv_eth_ctrl/70"));
  ASSERT_TRUE(test.release(31));
  ASSERT_TRUE(line_down(d, 13));

  d.say("the spectrum accessory: access 13 in its mode 8, physical line 18");
  ASSERT_TRUE(line_up(d, 13, 8, 18));
  test.start(71);
  ASSERT_TRUE(d.sequence(test.from(), {ind(kTestClass, kTest, 2)}));
  EXPECT_TRUE(program_got(t, "body[10]=008800248f60017700c8", "sp_ctrl/66")) << "a sweep with the presets";
  test.request(2, 71);
  // The spectrum test sends no end record of its own: its end is the instance's indication.
  ASSERT_TRUE(d.sequence(test.from(), {ind(kTestClass, kTest, 5)}));
  EXPECT_TRUE(program_got(t, "body[3]=0089", "sp_ctrl/66"));
  EXPECT_TRUE(d.none(test.from(), {"MSG_MC_TEST", [](const Frame &f) {
                                     return f.dir == "RX" && f.name == "MSG_MC_TEST" && f.inst == kTest;
                                   }}, 0));
  ASSERT_TRUE(test.release(71));
  ASSERT_TRUE(line_down(d, 18));

  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace

namespace {

// The far side of the speed, upload and stream tests: Debian's iperf3 as server at kFar:5201,
// pyftpdlib at kFar:2121 (the writable user "ul", its folder srv/up) and the quoll server stand-in
// (sim/quoll_server) at kFar:80 for the uploads; at the ISP ffmpeg sends an MPEG-2 transport stream
// to 233.252.0.1:5000 down the line, marked TOS 0xB8; Python's http.server at kFar:8000 serves
// srv/vod.ts, a 2-s transport stream ffmpeg writes at the set-up, to the IPTV player. The uploaders' shared areas are in a /dev/shm
// of the test's own mount namespace.
testsupport::Spec speed_spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "far"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"}),
               {.name = "isp1", .ns = "isp", .peer = "far0", .peer_ns = "far",
                .addrs = {"203.0.113.1/24"}, .peer_addrs = {std::string(kFar) + "/24"}}};
  far.commands = {{"isp", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
                  {"far", {"ip", "route", "add", "198.51.100.0/24", "via", "203.0.113.1"}},
                  {"isp", {"ip", "route", "add", "224.0.0.0/4", "dev", "e1peer"}},
                  {"isp", {"iptables", "-t", "mangle", "-A", "OUTPUT", "-d", "233.252.0.1", "-j", "DSCP",
                           "--set-dscp", "46"}}};
  far.daemons = {
      isp_dhcp("isp", "e1peer", kIsp, kLease, {std::string("far.example.test,") + kFar}),
      {.name = "iperf3",
       .ns = "far",
       .argv = {"/usr/bin/iperf3", "-s", "-B", kFar, "-p", "5201", "--forceflush"},
       .ready = "Server listening"},
      {.name = "ftpd",
       .ns = "far",
       .argv = {"/usr/bin/python3", "-m", "pyftpdlib", "-i", kFar, "-p", "2121", "-d", "{root}/srv", "-u", "ul", "-P",
                "ulpass", "-w"},
       .ready = "starting FTP server"},
      {.name = "ftpd-updates",
       .ns = "far",
       .argv = {"/usr/bin/python3", "-m", "pyftpdlib", "-i", kFar, "-p", "21", "-d", "{root}/srv", "-u", "ul", "-P",
                "ulpass"},
       .ready = "starting FTP server"},
      {.name = "quolld",
       .ns = "far",
       .argv = {testsupport::source_path("sim/quoll_server/quoll_server"), kFar, "80", "a@b", "200:8000000",
                "{root}/quoll.log"},
       .ready = "quoll server ready"},
      {.name = "vod-http",
       .ns = "far",
       .argv = {"/usr/bin/python3", "-u", "-m", "http.server", "8000", "--bind", kFar, "--directory", "{root}/srv"},
       .ready = "Serving HTTP"},
      {.name = "ffmpeg",
       .ns = "isp",
       .argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc2=s=160x120:r=25", "-c:v", "mpeg2video", "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M",
                "-bufsize", "500k", "-an", "-flush_packets", "0", "-f", "mpegts",
                std::string("udp://233.252.0.1:5000?pkt_size=1316&localaddr=") + kIsp + "&ttl=4"},
       .ready = ""}};
  testsupport::Spec s = device_spec(far);
  also_prepare(s, [](Topology &t) {
    chmod(t.root().c_str(), 0755);
    mkdir(t.path("srv").c_str(), 0755);
    mkdir(t.path("srv/up").c_str(), 0777);
    t.write("srv/fw/K0713-B010203e1.BI5", "the new firmware\n");
    t.write("srv/cfg/K713.zcn", "the new configuration\n");
    chmod(t.path("srv/up").c_str(), 0777);
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) ADD_FAILURE() << "/dev/shm: " << strerror(errno);
    const testsupport::RunResult vod =
        t.run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "testsrc2=s=160x120:r=25", "-t", "2", "-c:v", "mpeg2video", "-b:v", "1M", "-minrate", "1M", "-maxrate",
               "1M", "-bufsize", "500k", "-an", "-f", "mpegts", t.path("srv/vod.ts")},
              "", 60000);
    EXPECT_EQ(vod.status, 0) << vod.out;
  });
  // ookla_ctrl (hwstub) measures when told to start: its results of kinds 0, 1, 3 and the final
  // one (4), then its finished report, and ends.
  s.hwstub =
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=0 str@18=Far be32@48=0x01020304 "
      "str@52=Here\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=1 be32@18=7 be32@22=8\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=3 be32@27=10\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=4 be32@18=0x0A0B0C0D str@56=Near\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=86 be16@15=168\n"
      "then=MSG_CE_TEST_COMMON/170 exit 0\n";
  return s;
}

// Scenario 1's line with the settings of these tests. IP profile 0: iperf profile 1 for the client
// and the server (block 8, bytes 7 and 8), server profiles 3 (FTP upload) and 4 (quoll upload)
// (block 10, bytes 2 and 7), the stream analyzer's TOS 0xB8 (block 19) and Ookla's server record 2
// (block 23). Iperf profile 1: iperf3 to far.example.test port 5201 (its port table's entry 2,
// selected) for 3 s, one stream; the device's own iperf3 server on port 5202. The uploads: 1 MiB
// named up1m, once, one uploader. IPTV channel 0: 233.252.0.1:5000, only the loss limit set; the
// IPTV scan profile 0 visits channel 0 (its slot 0) for 2 s; VOD profile 0: HTTP, kFar:8000,
// "vod.ts", caching 300 ms, the limits 100 and 60000.
std::vector<std::string> speed_items() {
  return dhcp_line({
      "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
      "IP_VERSION_TEST_CONFIGURATION_ID u8@0=0",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@0=0 u16@1=5 u16@3=1 u16@5=1000 u8@7=1 u8@8=1",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@0=2 u8@1=2 u8@2=3 u8@7=4",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=0 u8@3=0 u8@4=184",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=23 u8@0=1 u8@1=2",
  });
}
// The rest of the settings, in two further lists (a list fits one frame of the menu's).
std::vector<std::vector<std::string>> speed_profiles() {
  const std::string far(kFar);
  return {{
      "IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=2 str@21=far.example.test u8@71=1 u16@75=3 u8@77=1 "
      "u16@182=5202",
      "IPERF_PROFILE_CONFIGURATION_ID index=1 sig=2 u16@4=5201 u8@40=2 u8@41=1",
      "SERVER_PROFILE_CONFIGURATION_ID index=3 sig=0 str@60=up1m",
      "SERVER_PROFILE_CONFIGURATION_ID index=3 sig=1 str@0=" + far +
          "/up u16@80=2121 u8@82=0 u32@83=1024 u16@87=1 str@89=ul str@139=ulpass u8@181=1",
      "SERVER_PROFILE_CONFIGURATION_ID index=4 sig=0 str@60=up1m",
      "SERVER_PROFILE_CONFIGURATION_ID index=4 sig=1 str@0=" + far +
          " u16@80=80 u8@82=0 u32@83=1024 u16@87=1 str@89=ul str@139=a@b u8@181=1",
  }, {
      "IPTV_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@0=0 u16@3=65535 u16@5=65535 u16@7=65535 u16@9=65535 "
      "u32@11=0xFFFFFFFF u32@15=0xFFFFFFFF u32@19=0xFFFFFFFF u32@23=0xFFFFFFFF u16@27=65535 u16@29=65535 u32@31=50 "
      "u32@35=0xFFFFFFFF u8@39=0",
      "IPTV_CHANNEL_CONFIGURATION_ID index=0 sig=0 ip@0=233.252.0.1 u16@8=5000",
      "IPTV_CHANNEL_CONFIGURATION_ID index=0 sig=1 str@0=testsrc2",
      "OOKLA_ADDRESS_CONFIGURATION_ID index=2 u8@0=1 str@5=speed.example.test",
  }, {
      "IPTV_SCAN_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@1=2",
      "IPTV_SCAN_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=0 u8@1=1",
      "VOD_PROFILE_CONFIGURATION_ID index=0 u8@0=1 str@1=" + far +
          " u16@81=8000 str@83=vod.ts u16@145=300 u16@147=100 u16@149=60000",
  }};
}

// The speed tests, the uploads, the stream analyzer and the Ookla test over scenario 1's line, one
// after another, each started, stopped where it runs on and released from the menu.
TEST(Scenario, SpeedUploadAndStreamTestsOverTheLine) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
    FAIL() << "ffmpeg or iperf3 is missing (scripts/deps.sh test)";
  }
  Device d(speed_spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  // The device: model 57 (file prefix K0713), serial 1234, firmware 1.1.0, letter "e", variant "1".
  ASSERT_TRUE(d.configure(speed_items(), "u8@21=57 u32@44=1234 u8@48=1 u8@49=1 u8@50=0 u8@59=2 u8@60=49 u8@61=0"));
  for (const std::vector<std::string> &list : speed_profiles()) ASSERT_TRUE(d.send_list(list));
  const Os before = os(t);

  ASSERT_TRUE(d.start_data(kLine));
  TestRun test(d);

  d.say("iperf3 to far.example.test for 3 s: the name looked up, port 5201, a record a second, the summary");
  Records recs = test.run(33);
  ASSERT_GE(recs.size(), 8u);
  std::vector<int> got = ids(recs);
  EXPECT_EQ(recs[0], (Bytes{54, 0}));
  ASSERT_EQ(recs[1][0], 53);
  ASSERT_GE(recs[1].size(), 106u);
  EXPECT_EQ(recs[1][100], 1) << "IPv4 found";
  EXPECT_EQ(Bytes(recs[1].begin() + 102, recs[1].begin() + 106), ip_le(kFar));
  EXPECT_EQ(recs[2], (Bytes{150, 0x51, 0x14})) << "port 5201";
  EXPECT_EQ(V(got.begin() + 3, got.end() - 2), V(got.size() - 5, 88));
  EXPECT_EQ(V(got.end() - 2, got.end()), (V{89, 0}));
  const Bytes &summary = recs[recs.size() - 2];
  ASSERT_EQ(summary.size(), 89u);
  EXPECT_EQ((V{summary[87], summary[88]}), (V{1, 0})) << "the upload seen";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 121, 1, 0, 0, 0, 0}));
  EXPECT_NE(test.log("iperf").find(std::string("run iperf3 -c ") + kFar + " -p5201 -i1 -t3 -P1 -f k --forceflush"),
            std::string::npos)
      << test.log("iperf");
  ASSERT_TRUE(test.release(33));

  d.say("the device's iperf3 server on port 5202: its addresses to the menu, iperf3 from the far side measures");
  test.start(34);
  const Bytes addresses = test.record(90);
  ASSERT_GE(addresses.size(), 6u);
  Bytes want = {90, 1};
  for (uint8_t b : ip_le(kLease)) want.push_back(b);
  EXPECT_EQ(Bytes(addresses.begin(), addresses.begin() + 6), want);
  const std::vector<std::string> client = {"iperf3", "-c", kLease, "-p", "5202", "-t", "1"};
  ASSERT_TRUE(t.wait_until([&] { return t.run(client, "far").status == 0; })) << test.log("iperf");
  test.request(2, 34);
  recs = test.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(ids(recs), (V{90, 0})) << "the server's measurements are the client's";
  EXPECT_EQ(recs.back(), (Bytes{0, 0, 1, 0, 0, 0, 0, 0})) << "the server killed, stopped by request";
  EXPECT_NE(t.run(client, "far").status, 0) << "the server is gone";
  ASSERT_TRUE(test.release(34));

  d.say("truepace to far.example.test (iperf profile 1): the name looked up, the path MTU 1500 through the "
        "ISP, then the upload and the download with iperf3 on port 5201");
  recs = test.run(35, 180000);
  ASSERT_FALSE(recs.empty());
  ASSERT_EQ(recs.back()[0], 0) << "the test's end";
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 0})) << "result 1, error 0";
  EXPECT_EQ(recs[0][0], 53);
  EXPECT_EQ(recs[1], (Bytes{54, 0})) << "IPv4";
  {
    // Per run: record 142 with its stage, record 150 with the port, then records 143 with the path MTU.
    testsupport::TruepaceCourse course;
    ASSERT_TRUE(testsupport::truepace_course(recs, 5201, 1500, &course));
    EXPECT_EQ(course.flow, (V{1423, 150, 1424, 150, 1425}));
    EXPECT_GE(course.results, 4u) << "after the reports of both runs";
    const std::string calls = test.log("iperf");
    EXPECT_NE(calls.find(std::string("-c ") + kFar + " '' -p5201 '' -i1 -t3 -P1 '' '' '' '' '' -M1460 '' --morva_true_pace"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find(std::string("-c ") + kFar + " '' -p5201 '' -i1 -t3 -P1 -R '' '' '' '' -M1460"), std::string::npos)
        << calls;
  }
  ASSERT_TRUE(test.release(35));

  d.say("the FTP upload of 1 MiB to the far side's FTP server");
  recs = test.run(14);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 16, 1, 0})) << "passed";
  EXPECT_NE(test.log("ncftpput").find(std::string("|-I") + kLease + "|-P2121|-t 10|" + kFar +
                                      "|/up|up1m NCFTPPUT_TESTNO=3 NCFTPPUT_TESTTYPE=14 NCFTPPUT_SUBTESTID=0 "
                                      "NCFTPPUT_FILESIZE=1048576"),
            std::string::npos)
      << test.log("ncftpput");
  EXPECT_EQ(test.log("ncftpput").find("ulpass"), std::string::npos) << "the password in the login file only";
  EXPECT_NE(testsupport::read_file(t.path("ftpd.log")).find("STOR"), std::string::npos);
  struct stat st {};
  EXPECT_NE(stat("/dev/shm/UPLOAD_SHMEM_ID_3", &st), 0) << "the shared area gone at the end";
  ASSERT_TRUE(test.release(14));

  d.say("the quoll upload of 1 MiB: the server's rate, 8 Mbit/s, reaches the menu");
  recs = test.run(26);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 16, 1, 0})) << "passed";
  const Bytes &rate = recs[recs.size() - 2];
  ASSERT_EQ(rate[0], 5);
  EXPECT_EQ(Bytes(rate.begin() + (87 - 15), rate.begin() + (92 - 15)), (Bytes{2, 0x40, 0x1F, 0, 0})) << "8.000 Mbit/s";
  EXPECT_EQ(test.log("zelvo_quoll_upload"), std::string("zelvo_quoll_upload|http://") + kFar +
                                                ":80/Upload/?pwd=***|up1m|1048576|3|" + kLease + "|-4|0|10\n");
  EXPECT_EQ(testsupport::read_file(t.path("quoll.log")), "/Upload/ 1048576 up1m 200\n");
  ASSERT_TRUE(test.release(26));

  d.say("the FTP download of the uploaded file from far.example.test: the name looked up, 1 MiB fetched");
  ASSERT_TRUE(d.send_list({"SERVER_PROFILE_CONFIGURATION_ID index=2 sig=0 str@0=up1m",
                           "SERVER_PROFILE_CONFIGURATION_ID index=2 sig=1 str@0=far.example.test/up u16@80=2121 "
                           "u16@87=1 str@89=ul str@139=ulpass u8@180=1"}));
  recs = test.run(15);
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0})) << "passed, file complete";
  EXPECT_EQ(recs[0][0], 54);
  ASSERT_EQ(recs[1][0], 53) << "the lookup's result";
  EXPECT_EQ(recs[recs.size() - 2][0], 6);
  EXPECT_EQ(recs[recs.size() - 2][29], 100);
  EXPECT_NE(testsupport::read_file(t.path("ftpd.log")).find("RETR"), std::string::npos);
  ASSERT_TRUE(test.release(15));

  d.say("the configuration updates (types 91 and 39): K713.zcn from the far side's FTP server into the reader's folder");
  ASSERT_TRUE(d.send_list({"CLOUD_SERVER_ID index=1 str@1=" + std::string(kFar) + "/cfg str@81=ul str@131=ulpass",
                           "CONFIG_UPDATE_CONFIGURATION_ID sig=1 u8@0=1", "CONFIG_UPDATE_CONFIGURATION_ID sig=0 str@9=K713.zcn"}));
  // 91 as the device starts it, 39 from the menu (the management item held at 1 while it runs): one
  // machine, the file fetched anew by each.
  for (const uint8_t type : {uint8_t{91}, uint8_t{39}}) {
    SCOPED_TRACE(static_cast<int>(type));
    unlink(t.path("dev/shm/zcn/K713.zcn").c_str());
    recs = test.run(type);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 0, 1, 0})) << "passed";
    EXPECT_EQ(testsupport::read_file(t.path("dev/shm/zcn/K713.zcn")), "the new configuration\n");
    ASSERT_TRUE(test.release(type));
  }

  d.say("the firmware updates (types 38 and 90): the listing finds 1.2.3, the user confirms, the file is fetched");
  ASSERT_TRUE(d.send_list({"CLOUD_SERVER_ID index=2 str@1=" + std::string(kFar) + "/fw str@81=ul str@131=ulpass",
                           "FIRMWARE_UPDATE_CONFIGURATION_ID sig=1 u8@0=2"}));
  // 38 from the menu, 90 as the device starts it: one machine, the file fetched anew by each.
  for (const uint8_t type : {uint8_t{38}, uint8_t{90}}) {
    SCOPED_TRACE(static_cast<int>(type));
    unlink(t.path("dev/shm/K0713-B010203e1.BI5").c_str());
    test.start(type);
    EXPECT_EQ(test.record(83), (Bytes{83, 0})) << "the firmware found, the confirmation asked for";
    t.menu().command("send MSG_MC_TEST_REQ class=3 inst=" + std::to_string(kTest) + " hex=2C00");
    recs = test.to_end();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 0, 1, 0})) << "passed";
    EXPECT_EQ(testsupport::read_file(t.path("dev/shm/K0713-B010203e1.BI5")), "the new firmware\n");
    ASSERT_TRUE(test.release(type));
  }

  d.say("the stream analyzer on channel 233.252.0.1:5000 from the ISP: three seconds measured, nothing lost");
  test.start(16);
  // The limit records of the running test (record 12, status 0).
  auto measured = [&] {
    Records limits;
    for (const Bytes &r : test.so_far()) {
      if (r[0] == 12 && r.size() == 53 && r[1] == 0) limits.push_back(r);
    }
    return limits;
  };
  ASSERT_TRUE(t.wait_until([&] { return measured().size() >= 3; }, 60000)) << test.log("stream_analyzer");
  EXPECT_NE(test.log("stream_analyzer").find("join 233.252.0.1:5000 on "), std::string::npos)
      << test.log("stream_analyzer");
  const Records limits = measured();
  for (const Bytes &l : limits) EXPECT_EQ(u16_at(l, 15), 0) << "no limit violated";
  EXPECT_GT(u32_at(limits.back(), 7), u32_at(limits.front(), 7)) << "good seconds rise";
  Bytes qos;
  for (const Bytes &r : test.so_far()) {
    if (r[0] == 102) qos = r;
  }
  ASSERT_EQ(qos.size(), 21u);
  EXPECT_EQ((V{qos[1 + 12], qos[1 + 19]}), (V{0xB8, 0xB8})) << "the TOS configured and measured";
  test.request(2, 16);
  recs = test.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_NE(test.log("stream_analyzer").find("end on SIGTERM"), std::string::npos);
  EXPECT_NE(access(t.path("home/str_ana/ana.res3").c_str(), F_OK), 0);
  EXPECT_NE(access(t.path("home/str_ana/ana.cnf3").c_str(), F_OK), 0);
  ASSERT_TRUE(test.release(16));

  d.say("the QoS analysis (18) on the same channel: a limit record each second, nothing lost");
  test.start(18);
  ASSERT_TRUE(t.wait_until([&] { return measured().size() >= 2; }, 60000)) << test.log("stream_analyzer");
  for (const Bytes &l : measured()) {
    EXPECT_EQ(u32_at(l, 1 + 16), 0u) << "the whole-test loss ratio";
    EXPECT_EQ(Bytes(l.begin() + 1 + 22, l.end()), Bytes(30, 0)) << "the QoS kinds' other bytes";
  }
  test.request(2, 18);
  recs = test.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(test.release(18));

  for (uint8_t type : {uint8_t{23}, uint8_t{24}}) {
    d.say("the stream analyzer's monitor mode (" + std::to_string(type) +
          "): the channel list in two parts, channel 0 first");
    test.start(type);
    auto lists = [&] {
      Records out;
      for (const Bytes &r : test.so_far()) {
        if (r[0] == 11 && r.size() == 260) out.push_back(r);
      }
      return out;
    };
    ASSERT_TRUE(t.wait_until([&] { return lists().size() >= 2; }, 60000)) << test.log("stream_analyzer");
    const Records list = lists();
    EXPECT_EQ((V{list[0][1], list[1][1]}), (V{0, 1})) << "parts 0 and 1";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&list[0][2 + 2]), 8), "testsrc2");
    EXPECT_EQ(u16_at(list[0], 2 + 35), 5000);
    test.request(2, type);
    recs = test.to_end();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
    ASSERT_TRUE(test.release(type));
  }

  d.say("the channel scan: channel 0 for 2 s, its bit rate (about 2 Mbit/s) and the summary");
  recs = test.run(17, 60000);
  ASSERT_EQ(ids(recs), (V{23, 24, 0})) << test.log("stream_analyzer");
  EXPECT_EQ((V{recs[0][1], recs[0][2]}), (V{0, 1})) << "slot 0, valid";
  const int kbits = u16_at(recs[0], 3);
  EXPECT_GE(kbits, 1500);
  EXPECT_LE(kbits, 3000);
  EXPECT_EQ(recs[1], (Bytes{24, 1, static_cast<uint8_t>(kbits), static_cast<uint8_t>(kbits >> 8),
                            static_cast<uint8_t>(kbits), static_cast<uint8_t>(kbits >> 8), static_cast<uint8_t>(kbits),
                            static_cast<uint8_t>(kbits >> 8)}));
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(test.release(17));

  d.say("the IPTV player on http://" + std::string(kFar) + ":8000/vod.ts: its reports each second, the summary");
  recs = test.run(22, 60000);
  const std::string player = test.log("vlc");
  ASSERT_GE(recs.size(), 2u + 3 + 2) << player;
  EXPECT_NE(player.find(std::string("[--iface-addr] [") + kLease + "] [] [--testno] [3] [http://" + kFar +
                        ":8000/vod.ts]"),
            std::string::npos)
      << player;
  got = ids(recs);
  EXPECT_EQ((V{got[0], got[1]}), (V{14, 15}));
  EXPECT_EQ((V{got[2], got[3], got[4]}), (V{16, 19, 18}));
  EXPECT_EQ(got[got.size() - 2], 21) << "the summary before the end";
  EXPECT_EQ(recs.back(), (Bytes{0, 0, 31, 0, 0, 0, 0, 0})) << "the player ended by itself";
  ASSERT_TRUE(test.release(22));

  d.say("the Ookla test: ookla_ctrl started for the instance, its results to the menu, passed");
  recs = test.run(32);
  ASSERT_EQ(ids(recs), (V{112, 112, 112, 112, 0})) << testsupport::read_file(t.path("hw.log"));
  EXPECT_EQ((V{recs[0][1], recs[1][1], recs[2][1], recs[3][1]}), (V{0, 1, 3, 4}));
  EXPECT_EQ(Bytes(recs[0].begin() + 2, recs[0].begin() + 6), (Bytes{'F', 'a', 'r', 0}));
  EXPECT_EQ(u32_at(recs[0], 1 + 31), 0x01020304u);
  EXPECT_EQ((V{static_cast<int>(u32_at(recs[1], 2)), static_cast<int>(u32_at(recs[1], 6))}), (V{7, 8}));
  EXPECT_EQ(u32_at(recs[3], 2), 0x0A0B0C0Du);
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 103, 0, 0, 0, 0, 0})) << "passed";
  const std::string hw = testsupport::read_file(t.path("hw.log"));
  EXPECT_NE(hw.find("ARGV ookla_ctrl 3 1"), std::string::npos) << hw;
  EXPECT_NE(hw.find("73706565642e6578616d706c652e74657374"), std::string::npos) << "the server's name in the settings";
  ASSERT_TRUE(test.release(32));

  ASSERT_TRUE(d.stop_data(kLine));
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
