// The test types on the whole device, started, stopped and released from the menu only, with every
// row of the module table real.
//
// Over scenario 1's Ethernet line by DHCPv4: the IP tests and the transfer tests. The ISP ("isp",
// Debian's dnsmasq as its DHCP and name server) routes to the far side ("far") over a link of MTU
// 1492; at the far side Python's http.server serves the download's file and curl is the client of
// the device's FTP server.
//
// Over the lines of the physical-line service: the device tests that command their line's own
// control program (the optical power meter, the OPM device, the OFF SFP, the spectrum analyzer).
//
// Test types that do not run here: the ATM OAM ping and the VPI/VCI scan need an ATM line (its
// xdsl_ctrl and the ATM driver), the xDSL echo an xDSL line whose xdsl_ctrl measures the echo, and
// the copper test box, the active probe and the LTE scan a USB accessory plugged in (their
// end-to-end tests inject the kernel's hot-plug events).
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

namespace {

using namespace scenario;
using Bytes = std::vector<uint8_t>;
using Records = std::vector<Bytes>;
using V = std::vector<int>;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr const char *kFar = "203.0.113.2";
constexpr unsigned kLine = 3;
// The test instance the menu uses, and the message class of its records and indications.
constexpr unsigned kTest = 3, kTestClass = 3;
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

class TestRun {
 public:
  explicit TestRun(Device &d, int service = kData) : d_(d), service_(service) {}

  // The menu starts (event 1), stops (2) or releases (3) the test of the type on its instance, over
  // the line of the service given.
  void request(uint8_t event, uint8_t type) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, type, service_, 15);
    d_.t.menu().command("send MSG_MC_REQ class=" + std::to_string(kTestClass) + " inst=" + std::to_string(kTest) +
                        " hex=" + hex);
  }
  void start(uint8_t type) {
    from_ = d_.mark();
    request(1, type);
  }
  // Starts the test and returns its records up to and with the end record.
  Records run(uint8_t type, int timeout_ms = 60000) {
    start(type);
    return to_end(timeout_ms);
  }
  // The test's records from its start on, up to and with the end record (record id 0).
  Records to_end(int timeout_ms = 60000) {
    Records out;
    size_t at = from_;
    d_.t.wait_until([&] {
      const auto &fs = d_.t.menu().frames();
      for (; at < fs.size(); ++at) {
        const Frame &f = fs[at];
        if (f.dir != "RX" || f.name != "MSG_MC_TEST" || f.inst != kTest) continue;
        out.push_back(f.body);
        if (!f.body.empty() && f.body[0] == 0) return true;
      }
      return false;
    }, timeout_ms);
    return out;
  }
  // A record of that id from the test's start on.
  Bytes record(uint8_t id, int timeout_ms = 60000) {
    Frame f;
    if (!d_.first(from_, {"MSG_MC_TEST record " + std::to_string(id), [&](const Frame &x) {
                            return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == kTest && x.b(0) == id;
                          }},
                  &f, timeout_ms)) {
      return {};
    }
    return f.body;
  }
  // The test said it ended (event 5); the menu releases it and it is released (6).
  testing::AssertionResult release(uint8_t type) {
    testing::AssertionResult ended = d_.sequence(from_, {ind(kTestClass, kTest, 5)});
    if (!ended) return ended;
    const size_t at = d_.mark();
    request(3, type);
    return d_.sequence(at, {ind(kTestClass, kTest, 6)});
  }
  size_t from() const { return from_; }
  std::string log(const std::string &program) {
    return testsupport::read_file(d_.t.path("var/log/" + program + ".log"));
  }

 private:
  Device &d_;
  int service_;
  size_t from_ = 0;
};

uint32_t le32(const Bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
int le16(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8; }
std::vector<int> ids(const Records &recs) {
  std::vector<int> out;
  for (const Bytes &r : recs) out.push_back(r.empty() ? -1 : r[0]);
  return out;
}

TEST(Scenario, TestTypesOverTheLine) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(items()));
  const Os before = os(t);

  d.say("the data service is started; the menu confirms eth0 when it asks");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 2)}));
  TestRun test(d);

  d.say("ping to the far side by its address: three replies through the ISP's router");
  Records recs = test.run(2);
  ASSERT_GE(recs.size(), 3u) << testsupport::hex(recs.empty() ? Bytes{} : recs.back());
  EXPECT_EQ(ids(recs), (V{54, 2, 2, 2, 3, 0}));
  EXPECT_EQ(recs.front(), (Bytes{54, 0})) << "IPv4";
  EXPECT_EQ(le32(recs[1], 1), 80u) << "bytes of the first reply: 72 + 8";
  const Bytes &stats = recs[recs.size() - 2];
  ASSERT_EQ(stats.size(), 34u);
  EXPECT_EQ((V{static_cast<int>(le32(stats, 1)), static_cast<int>(le32(stats, 5)), stats[33]}), (V{3, 3, 0}));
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
  EXPECT_EQ((V{found[0], le16(found, 1)}), (V{110, 1492}));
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

  d.say("the data service is stopped, then the physical line: nothing of the tests is left");
  ASSERT_TRUE(d.stop_service(kData, {kLine}));
  ASSERT_TRUE(d.stop_physical());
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

// A test command the hardware control program (hwstub) received: the body's start as hwstub logs
// it ("body[N]=HEX"), by the program and queue named ("opm_ctrl/64").
testing::AssertionResult program_got(Topology &t, const std::string &body, const std::string &by) {
  auto found = [&] {
    std::istringstream in(testsupport::read_file(t.path("hw.log")));
    for (std::string l; std::getline(in, l);) {
      if (l.find("RX MSG_CE_TEST_COMMON") != std::string::npos && l.find(body) != std::string::npos &&
          l.find("by=" + by) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  if (t.wait_until(found)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << by << " did not get a test command " << body << "; hw.log:\n"
                                     << testsupport::read_file(t.path("hw.log"));
}

Want device_record(uint8_t id) {
  return {"MSG_MC_DEVICE_TEST record " + std::to_string(id), [id](const Frame &f) {
            return f.dir == "RX" && f.name == "MSG_MC_DEVICE_TEST" && f.b(0) == id;
          }};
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
