// The VoIP call tests, the Zelvo-hosted truepace test and the test-result upload over FTPS on the
// whole device, started, stopped and released from the menu only, with every row of the module
// table real, over scenario 1's Ethernet line by DHCPv4. The ISP ("isp", Debian's dnsmasq as its
// DHCP server) routes to the far side ("far"), where Debian's sipp answers calls and echoes their
// RTP, Debian's iperf3 listens on the truepace service's ten ports and Debian's pure-ftpd takes
// uploads over TLS only.
//
// The VoIP engine is a platform program outside the module table (its queue ext_voip has no row
// program): its stand-in sim/voipengine runs in the device's namespace, started by the scenario in
// the mode each call test needs: live calls placed with sipp for the outgoing call, its auto test
// and the multi-call test (types 11, 19 and 29), scripted incoming calls for the incoming auto test (20) and, asking test_ctrl
// for the test as the device's engine does when a call comes in, the incoming call test (12).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr const char *kFar = "203.0.113.2";
constexpr unsigned kLine = 3;

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "far"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"}),
               {.name = "isp1", .ns = "isp", .peer = "far0", .peer_ns = "far",
                .addrs = {"203.0.113.1/24"}, .peer_addrs = {std::string(kFar) + "/24"}}};
  far.commands = {{"isp", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
                  {"far", {"ip", "route", "add", "198.51.100.0/24", "via", "203.0.113.1"}},
                  // The far link at 20 Mbit/s each way, as an access line has: the truepace runs'
                  // 15 s each then move 75 MB instead of the gigabytes a bare veth takes, at a
                  // fraction of the processor time.
                  {"isp", {"tc", "qdisc", "add", "dev", "isp1", "root", "tbf", "rate", "20mbit", "burst", "32kbit",
                           "latency", "100ms"}},
                  {"far", {"tc", "qdisc", "add", "dev", "far0", "root", "tbf", "rate", "20mbit", "burst", "32kbit",
                           "latency", "100ms"}}};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease),
                 {.name = "sipp_uas",
                  .ns = "far",
                  .argv = {"/usr/bin/sipp", "-sn", "uas", "-rtp_echo", "-i", kFar, "-p", "5060", "-mp", "6000",
                           "-trace_msg", "-message_file", "{root}/uas_messages.log", "-nostdin"},
                  .ready = ""},
                 {.name = "pure-ftpd",
                  .ns = "far",
                  .argv = {"/usr/sbin/pure-ftpd", "-S", std::string(kFar) + ",2121", "-l", "puredb:{root}/ftps/users.pdb",
                           "-E", "-H", "-Y", "3", "-2", "{root}/ftps/srv.crt,{root}/ftps/srv.key", "-O",
                           "clf:{root}/ftps/transfers.log"},
                  .ready = ""}};
  for (int port = 5301; port <= 5310; ++port) {
    far.daemons.push_back({.name = "iperf3-" + std::to_string(port),
                           .ns = "far",
                           .argv = {"/usr/bin/iperf3", "-s", "-B", kFar, "-p", std::to_string(port), "--forceflush"},
                           .ready = "Server listening"});
  }
  // The truepace test's ping reads the line's interface MTU in the namespace's own sysfs.
  far.sysfs = true;
  testsupport::Spec s = device_spec(far);
  // The FTPS server: its certificate for kFar from a CA made here with the openssl CLI, which the
  // device's CA bundle holds; its one virtual user "up" uploads into srv/results as nobody.
  also_prepare(s, [](Topology &t) {
    chmod(t.root().c_str(), 0755);
    const std::string d = t.path("ftps");
    mkdir(d.c_str(), 0700);
    const auto run = [&](const std::vector<std::string> &argv) {
      const testsupport::RunResult r = t.run(argv);
      EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.out;
      return r.out;
    };
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=appcore test ca",
         "-keyout", d + "/ca.key", "-out", d + "/ca.crt"});
    run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", std::string("/CN=") + kFar, "-keyout",
         d + "/srv.key", "-out", d + "/srv.csr"});
    t.write("ftps/srv.ext", std::string("subjectAltName=IP:") + kFar + "\n");
    run({"/usr/bin/openssl", "x509", "-req", "-days", "2", "-in", d + "/srv.csr", "-CA", d + "/ca.crt", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-extfile", d + "/srv.ext", "-out", d + "/srv.crt"});
    std::string hash = run({"/usr/bin/openssl", "passwd", "-6", "uppass"});
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    mkdir(t.path("srv").c_str(), 0755);
    mkdir(t.path("srv/results").c_str(), 0755);
    if (chown(t.path("srv/results").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown: " << strerror(errno);
    t.write("ftps/users.passwd", "up:" + hash + ":65534:65534::" + t.path("srv") + "/./::::::::::::\n");
    run({"/usr/bin/pure-pw", "mkdb", d + "/users.pdb", "-f", d + "/users.passwd"});
    t.write("etc/ssl/certs/ca-certificates.crt", testsupport::read_file(d + "/ca.crt"));
  });
  return s;
}

// Scenario 1's line (an end point, DHCPv4) with the tests' settings. IP profile 0: VoIP profile 1
// (block 2), the calls' QoS marking with destination entry 0 (block 3), the incoming auto test's
// setting 7 (block 15). VoIP profile 1: the user alice, jitter and loss thresholds, the registrar
// at the far side, the MOS threshold 3.5 on engine line 1; destination 0 is "2000". The Zelvo-hosted
// truepace server is the far side by address; the result upload goes to the FTPS server's
// "results" with the user "up". The VoIP settings go as a second list (one would exceed a menu
// frame).
std::vector<std::string> items() {
  const std::string far(kFar);
  return dhcp_line({
      "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
      "IP_VERSION_TEST_CONFIGURATION_ID u8@0=0",
      "ZELVO_TRUEPACE_CONFIGURATION_ID index=0 u8@0=0 ip@1=" + far,
      "CLOUD_SERVER_ID index=1 u8@0=1 str@1=" + far + ":2121/results str@81=up str@131=uppass",
      "TEST_RESULT_UPLOAD_CONFIGURATION_ID sig=0 u8@0=1",
  });
}
std::vector<std::string> voip_items() {
  const std::string far(kFar);
  return {
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=1",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=1 u8@1=46 u8@2=184 u8@3=5",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=13 u8@0=0",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=15 u8@0=7",
      "VOIP_DESTINATION_CONFIGURATION_ID index=0 str@0=2000",
      "VOIP_PROFILE_CONFIGURATION_ID index=1 sig=0 str@1=alice u16@147=60 u16@214=30 u16@216=10",
      "VOIP_PROFILE_CONFIGURATION_ID index=1 sig=1 u8@0=1 u8@1=0 ip@2=" + far,
      "VOIP_PROFILE_CONFIGURATION_ID index=1 sig=19 u8@3=35 u8@4=1",
  };
}

int count_of(const Records &recs, uint8_t id) {
  return static_cast<int>(std::count_if(recs.begin(), recs.end(), [id](const Bytes &r) { return r[0] == id; }));
}

TEST(Scenario, VoipTruepaceAndResultUploadOverTheLine) {
  if (access("/usr/bin/sipp", X_OK) != 0 || access("/usr/sbin/pure-ftpd", X_OK) != 0) {
    FAIL() << "sipp or pure-ftpd is missing (scripts/deps.sh test)";
  }
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(items()));
  ASSERT_TRUE(d.send_list(voip_items()));
  const Os before = os(t);

  ASSERT_TRUE(d.start_data(kLine));
  TestRun test(d);
  // The calls that reached the far side: their INVITEs' Call-IDs (a retransmitted INVITE is the
  // same call).
  const auto invites = [&] {
    const std::string uas = testsupport::read_file(t.path("uas_messages.log"));
    std::set<std::string> calls;
    for (size_t at = uas.find("INVITE sip:2000@"); at != std::string::npos; at = uas.find("INVITE sip:2000@", at + 1)) {
      const size_t id = uas.find("Call-ID: ", at);
      if (id != std::string::npos) calls.insert(uas.substr(id + 9, uas.find_first_of("\r\n", id) - id - 9));
    }
    return calls.size();
  };

  {
    Engine engine(t, {"--live", "--uas", kFar, "--media-port", "6000", "--local", kLease, "--reports", "3"});
    ASSERT_TRUE(engine.ok());
    for (uint8_t type : {11, 19}) {
      d.say(type == 11 ? "an outgoing call to 2000 at the far side: sipp answers and echoes, the engine measures"
                       : "the outgoing auto test: the same destination, the same measurement");
      const Records recs = test.run(type, 60000);
      ASSERT_FALSE(recs.empty()) << engine.log();
      ASSERT_EQ(recs.back().size(), 8u) << engine.log();
      EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{0, 1, 0})) << "passed, cause 0";
      EXPECT_EQ(ids(Records(recs.begin(), recs.begin() + std::min<size_t>(3, recs.size()))), (V{77, 30, 31}))
          << "the call's start, progress, connection";
      EXPECT_GE(count_of(recs, 32), 2) << "a measurement each interval";
      EXPECT_EQ(count_of(recs, 36), type == 11 ? 1 : 0) << "the call's overview, not for the auto test";
      ASSERT_TRUE(test.release(type));
    }
    EXPECT_EQ(invites(), 2u) << "both calls at the far side";
    EXPECT_NE(engine.log().find(std::string("call 0 to \"2000@") + kFar + "\" from \"alice@" + kFar + "\""),
              std::string::npos)
        << engine.log();
    ASSERT_TRUE(engine.end());
  }

  {
    d.say("the multi-call test: three live calls through sipp, each measured, all ended by the menu's stop");
    Engine engine(t, {"--live", "--uas", kFar, "--media-port", "6000", "--local", kLease, "--reports", "0"});
    ASSERT_TRUE(engine.ok());
    const size_t invites_before = invites();
    test.start(29);
    ASSERT_TRUE(t.wait_until([&] {
      for (const Bytes &r : test.so_far()) {
        if (r[0] == 103 && r.size() == 3 && r[1] == 3) return true;
      }
      return false;
    }, 60000)) << engine.log();
    // A rated remote MOS of each call (record 33, the call at its end) before the stop.
    const auto rated = [&](uint8_t call) {
      for (const Bytes &r : test.so_far()) {
        if (r[0] == 33 && r.size() == 14 && r[13] == call && r[3] != 0xFE) return true;
      }
      return false;
    };
    EXPECT_TRUE(t.wait_until([&] { return rated(0) && rated(1) && rated(2); }, 30000)) << engine.log();
    test.request(2, 29);
    const Records recs = test.to_end(30000);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 3), (Bytes{0, 1, 0})) << "passed, error 0";
    // The calls go on starting, paced, until the stop: the first three connected; every call started
    // ended with the stop, and each was one call at the far side.
    std::map<int, std::vector<uint8_t>> states;
    for (const Bytes &r : recs) {
      if (r[0] == 104 && r.size() == 3) states[r[1]].push_back(r[2]);
    }
    ASSERT_GE(states.size(), 3u);
    for (const auto &[call, seen] : states) {
      if (call < 3) {
        EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1, 3})) << "call " << call << ": starting, connected, ended";
      } else {
        EXPECT_TRUE(!seen.empty() && seen.front() == 0 && seen.back() == 3) << "call " << call;
      }
    }
    EXPECT_EQ(invites() - invites_before, states.size()) << "each call an INVITE at the far side";
    ASSERT_TRUE(test.release(29));
    ASSERT_TRUE(engine.end());
  }

  {
    d.say("the incoming auto test: the engine announces a call and takes it; the test rearms until the menu stops it");
    Engine engine(t, {"--auto-answer", "--reports", "2", "--interval-ms", "200"});
    ASSERT_TRUE(engine.ok());
    test.start(20);
    ASSERT_TRUE(t.wait_until([&] { return count_of(test.so_far(), 40) >= 1; }, 60000)) << engine.log();
    test.request(2, 20);
    const Records recs = test.to_end(30000);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front()[0], 39) << "the announced call first";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&recs.front()[1])), "sip:caller@far.test");
    EXPECT_GE(count_of(recs, 31), 1) << "connected";
    EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << engine.log();
    ASSERT_TRUE(test.release(20));
    ASSERT_TRUE(engine.end());
  }

  {
    d.say("an incoming call: the engine asks for the test, the menu gives it the instance and accepts the call");
    const size_t asked = d.mark();
    Engine engine(t, {"--incoming", "--request", "258", "--reports", "2", "--interval-ms", "200"});
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE(d.sequence(asked, {{"MSG_MC_IND of the engine's request for type 12", [](const Frame &f) {
                                      return f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == 10 && f.b(0) == 7 &&
                                             f.b(1) == 12;
                                    }}}))
        << engine.log();
    // The instance for the engine's request 258 (0x0102), on the data service.
    test.start_hex("050C00000201");
    const Bytes announced = test.record(39, 20000);
    ASSERT_EQ(announced.size(), 103u) << engine.log();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&announced[1])), "sip:caller@far.test");
    t.menu().command("send MSG_MC_TEST_REQ class=" + std::to_string(kTestClass) + " inst=" + std::to_string(kTest) +
                     " len=274 hex=020065");
    const Records recs = test.to_end(30000);
    ASSERT_FALSE(recs.empty());
    EXPECT_GE(count_of(recs, 31), 1) << "connected";
    EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << engine.log();
    EXPECT_NE(engine.log().find("rx request 2: 0"), std::string::npos) << "the menu's accept reached the engine";
    ASSERT_TRUE(test.release(12));
    ASSERT_TRUE(engine.end());
  }

  d.say("the Zelvo-hosted truepace test to the far side: the ping, then a download and an upload run of 15 s");
  Records recs = test.run(36, 120000);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front(), (Bytes{54, 0})) << "IPv4";
  EXPECT_EQ(recs.back()[0], 0);
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 0})) << "result 1, error 0: " << test.log("iperf");
  V ports;
  for (const Bytes &r : recs) {
    if (r[0] == 150) ports.push_back(r[1] | r[2] << 8);
  }
  EXPECT_EQ(ports, (V{5301, 5301})) << "both runs on the service's first port";
  EXPECT_GE(count_of(recs, 159), 6 + 4) << "the ping's replies and statistics, then the runs' reports";
  EXPECT_NE(test.log("ping").find(std::string("ping -I ") + kLease + " -n -i 1.000 -M do -y 3 -s 56 -w 6 -c 5 " + kFar),
            std::string::npos)
      << test.log("ping");
  ASSERT_TRUE(test.release(36));

  d.say("the menu hands mp_ctrl a measurement report: its zmp, CSV and PDF files in the web folders");
  const size_t listed = d.mark();
  t.menu().command("send MSG_MC_MP_IND class=10 inst=0 len=201 hex=0011111111");
  ASSERT_TRUE(d.sequence(listed, {{"the report's data asked for", [](const Frame &f) {
                                     return f.dir == "RX" && f.name == "MSG_MC_MP_REQ" && f.b(0) == 0;
                                   }}}));
  // One chunk, the last, for slot 0: version 6 and the name record "Report".
  t.menu().command("send MSG_MC_MP_IND class=10 inst=0 len=282 hex=0200000100060000001f00990000005265706f7274");
  ASSERT_TRUE(d.sequence(listed, {{"the chunk taken", [](const Frame &f) {
                                     return f.dir == "RX" && f.name == "MSG_MC_MP_IND" && f.b(0) == 3;
                                   }}}));
  for (const char *file : {"home/www/zmp/Report.zmp", "home/www/csv/Report.csv", "home/www/pdf/Report.pdf"}) {
    ASSERT_TRUE(t.wait_until([&] { return access(t.path(file).c_str(), F_OK) == 0; })) << file;
  }

  d.say("the test results uploaded over FTPS: the server's certificate checked against the device's CA bundle");
  std::vector<int> files;
  recs = test.run(40, 60000, "01" + std::string(50, '0'));
  for (const Bytes &r : recs) {
    if (r[0] == 94 && r.size() >= 5) files.push_back(r[1]);
  }
  ASSERT_FALSE(recs.empty());
  ASSERT_GE(recs.back().size(), 5u);
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 87, 1, 0}))
      << test.log("lftp") << testsupport::read_file(t.path("ftps/transfers.log"));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.back(), 3);
  for (const char *ext : {"zmp", "csv", "pdf"}) {
    const std::string sent = testsupport::read_file(t.path(std::string("home/www/") + ext + "/Report." + ext));
    EXPECT_FALSE(sent.empty()) << ext;
    EXPECT_EQ(testsupport::read_file(t.path(std::string("srv/results/Report.") + ext)), sent) << ext;
  }
  EXPECT_NE(test.log("lftp").find(std::string("|-p|2121|") + kFar + " LFTP_TYPE=1 LFTP_CMDTYPE=1"), std::string::npos)
      << test.log("lftp");
  EXPECT_EQ(test.log("lftp").find("uppass"), std::string::npos) << "the password in lftp's environment only";
  ASSERT_TRUE(test.release(40));

  ASSERT_TRUE(d.stop_data(kLine));
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
