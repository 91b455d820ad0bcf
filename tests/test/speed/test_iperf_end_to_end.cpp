// The iperf client test in the real appcore: the menu (menusim) configures and starts it through
// main_ctrl, kpeer plays sv_ctrl (the line's record: 192.0.2.2 on dut0, name server 198.51.100.2),
// the real hal_ctrl prepares the test environment, the real dnslookup resolves the server's name at
// dnsmasq and the device's iperf3 (sim/iperf) measures against Debian's iperf3 server. The network:
// the application's namespace (the device) on 192.0.2.0/24 to "far" (198.51.100.2) through "rtr".
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/topology.h"
#include "test/core/ip_lab.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

constexpr uint8_t INDEX = 2;

testsupport::Spec iperf_spec(const std::string &ip_info) {
  testsupport::Spec s = iplab::line_spec(ip_info);
  iplab::ipv4_net(&s, "far");
  s.net.daemons = {{.name = "dnsmasq",
                    .ns = "far",
                    .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                             "--no-hosts", "--user=root", "--bind-interfaces", "--listen-address=198.51.100.2",
                             "--host-record=iperf.example.test,198.51.100.2"},
                    .ready = "started, version"},
                   {.name = "iperf3",
                    .ns = "far",
                    .argv = {"/usr/bin/iperf3", "-s", "-B", "198.51.100.2", "-p", "5201", "--forceflush"},
                    .ready = "Server listening"},
                   {.name = "iperf",
                    .ns = "far",
                    .argv = {"/usr/bin/iperf", "-s", "-B", "198.51.100.2", "-p", "5001"},
                    .ready = "Server listening"}};
  return s;
}

class IperfEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<char> r = iplab::line_record();
    const char dns[] = {2, 100, 51, static_cast<char>(198)};
    std::copy(std::begin(dns), std::end(dns), r.begin() + 38);
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    app = std::make_unique<Topology>(iperf_spec(files / "ip_info.bin"));
    if (!app->ok()) return;
    ASSERT_TRUE(iplab::device_configured(*app));
    // The line's name server, as the line's process gives it to dns_ctrl.
    app->send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=0 u8@16=0 hex@17=026433C6");
    ASSERT_TRUE(app->wait_until([&] {
      std::ifstream in(app->path("etc/resolv.conf"));
      return std::string(std::istreambuf_iterator<char>(in), {}).find("198.51.100.2") != std::string::npos;
    }));
  }
  // The menu's configuration list, acknowledged.
  bool configure(const std::vector<std::string> &items) {
    testsupport::Menu &m = app->menu();
    m.command("list seq=0x0402");
    for (const std::string &i : items) m.command("item " + i);
    m.command("send-list");
    return m.check("expect-list-ack timeout=10000");
  }
  // The iperf client test on an instance, its records up to its end.
  std::vector<std::vector<uint8_t>> run_client(uint8_t index) {
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(index) + " hex=0121000F");
    std::vector<std::vector<uint8_t>> recs;
    for (std::vector<uint8_t> r = record(index, 60000); !r.empty(); r = record(index, 30000)) {
      recs.push_back(r);
      if (r[0] == 0) break;
    }
    return recs;
  }
  std::vector<uint8_t> record(int timeout_ms) { return record(INDEX, timeout_ms); }
  std::vector<uint8_t> record(uint8_t index, int timeout_ms) {
    Frame f;
    if (!app->menu().take(
            [index](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == index; }, &f,
            timeout_ms)) {
      return {};
    }
    return f.body;
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

// iperf3 to "iperf.example.test" for 5 s, the client profile named by IP-profile byte 389 (one
// byte, as the menu set it): the address (54, 53), the port (150), an interval record per second,
// one summary with the upload seen, the end record passed.
TEST_F(IperfEndToEnd, Iperf3UploadToAHostName) {
  if (!app || !app->ok()) return;
  testsupport::Menu &m = app->menu();
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0401",
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0",
           "item IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@7=1 u8@8=4",
           "item IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=2 str@21=iperf.example.test u8@71=1 u16@75=5 "
           "u8@77=1",
           "item IPERF_PROFILE_CONFIGURATION_ID index=1 sig=2 u16@4=5201 u8@40=2 u8@41=1",
           "item IP_VERSION_TEST_CONFIGURATION_ID u8@0=1",
           "item ACCESS_SELECTED_PROFILE_ID u8@0=3",
           "send-list",
       }) {
    m.command(line);
  }
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  m.command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=0121000F");
  std::vector<std::vector<uint8_t>> recs;
  for (std::vector<uint8_t> r = record(60000); !r.empty(); r = record(30000)) {
    recs.push_back(r);
    if (r[0] == 0) break;
  }
  ASSERT_GE(recs.size(), 5u);
  std::vector<int> ids;
  for (const auto &r : recs) ids.push_back(r[0]);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{54, 0}));
  ASSERT_EQ(recs[1][0], 53);
  EXPECT_EQ(recs[1][100], 1) << "IPv4 found";
  EXPECT_EQ(std::vector<uint8_t>(recs[1].begin() + 102, recs[1].begin() + 106),
            (std::vector<uint8_t>{2, 100, 51, 198}));
  EXPECT_EQ(recs[2], (std::vector<uint8_t>{150, 0x51, 0x14})) << "port 5201";
  // A record 88 a second (iperf3 may add a short last interval), then the summary and the end.
  ASSERT_GE(ids.size(), 3u + 5 + 2);
  EXPECT_EQ(std::vector<int>(ids.begin() + 3, ids.end() - 2), std::vector<int>(ids.size() - 5, 88));
  EXPECT_EQ(std::vector<int>(ids.end() - 2, ids.end()), (std::vector<int>{89, 0}));
  const std::vector<uint8_t> &summary = recs[recs.size() - 2];
  ASSERT_EQ(summary.size(), 89u);
  EXPECT_EQ((std::vector<int>{summary[87], summary[88]}), (std::vector<int>{1, 0}));
  EXPECT_EQ(recs.back(), (std::vector<uint8_t>{0, 1, 121, 1, 0, 0, 0, 0}));
  std::ifstream log(app->path("var/log/iperf.log"));
  const std::string l((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(l.find("run iperf3 -c 198.51.100.2 -p5201 -i1 -t5 -P1 -f k --forceflush"), std::string::npos) << l;
}

// iperf 2's two-way modes against Debian's iperf server, which connects back to the device for the
// download: "-r" (one direction after the other) and "-d" (both at once); each gives interval
// records of both directions and a summary with both seen. Then an iperf3 server killed in the
// middle of a 30-s run: the device's iperf3 ends with an error, and the test ends at once with
// result 0 and that error, not as a success and not by its guards.
TEST_F(IperfEndToEnd, Iperf2BothDirectionsAndAServerKilledMidRun) {
  if (!app || !app->ok()) return;
  ASSERT_TRUE(configure({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
                         "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0",
                         "IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@7=1 u8@8=4",
                         "IPERF_PROFILE_CONFIGURATION_ID index=1 sig=1 u16@4=5001 u8@40=2 u8@41=1",
                         "IPERF_PROFILE_CONFIGURATION_ID index=1 sig=2 u16@4=5202 u8@40=2 u8@41=1",
                         "IP_VERSION_TEST_CONFIGURATION_ID u8@0=1", "ACCESS_SELECTED_PROFILE_ID u8@0=3"}));
  struct {
    uint8_t mode;
    const char *option;
  } cases[] = {{2, " -P1 -r "}, {3, " -P1 -d "}};
  uint8_t index = 4;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    // Five seconds a run: on a busy machine the server's connection back to the device can take
    // most of a 2-s run, and iperf 2 then prints no summary (the device rightly ends that run as
    // failed).
    ASSERT_TRUE(configure({"IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=0 ip@1=198.51.100.2 u8@71=0 u8@72=" +
                           std::to_string(c.mode) + " u16@75=5 u8@77=1"}));
    const std::vector<std::vector<uint8_t>> recs = run_client(index++);
    ASSERT_FALSE(recs.empty());
    ASSERT_EQ(recs.back(), (std::vector<uint8_t>{0, 1, 121, 1, 0, 0, 0, 0}));
    std::set<int> directions;
    for (const auto &r : recs) {
      if (r[0] == 88) directions.insert(r[43]);
    }
    EXPECT_EQ(directions, (std::set<int>{0, 1})) << "interval records of both directions";
    const std::vector<uint8_t> &summary = recs[recs.size() - 2];
    ASSERT_EQ(summary.size(), 89u);
    EXPECT_EQ((std::vector<int>{summary[87], summary[88]}), (std::vector<int>{1, 1})) << "both summaries";
    EXPECT_GE(summary[45 + 19], 2) << "a download rate of Mbit/s or more";
  }
  std::ifstream log(app->path("var/log/iperf.log"));
  const std::string l((std::istreambuf_iterator<char>(log)), {});
  for (const auto &c : cases) EXPECT_NE(l.find(c.option), std::string::npos) << l;

  const pid_t server = app->start("victim", {"/usr/bin/iperf3", "-s", "-B", "198.51.100.2", "-p", "5202", "--forceflush"}, "far");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(app->wait_until([&] {
    std::ifstream in(app->path("victim.log"));
    return std::string(std::istreambuf_iterator<char>(in), {}).find("Server listening") != std::string::npos;
  }));
  ASSERT_TRUE(configure({"IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=0 ip@1=198.51.100.2 u8@71=1 u8@73=0 "
                         "u16@75=30 u8@77=1"}));
  app->menu().command("send MSG_MC_REQ class=3 inst=7 hex=0121000F");
  std::vector<std::vector<uint8_t>> recs;
  for (std::vector<uint8_t> r = record(7, 60000); !r.empty(); r = record(7, 30000)) {
    recs.push_back(r);
    if (r[0] == 88 && kill(server, 0) == 0) kill(server, SIGKILL);
    if (r[0] == 0) break;
  }
  ASSERT_FALSE(recs.empty());
  ASSERT_EQ(recs.back()[0], 0) << "the test's end";
  EXPECT_EQ(recs.back()[1], 0) << "result 0";
  EXPECT_NE(recs.back()[2], 121) << "an error of the run, not the preset";
  EXPECT_EQ(recs.back()[3], 1) << "the program ended by itself";
  EXPECT_NE(recs.back()[4], 0) << "with an error status";
  int n88 = 0;
  for (const auto &r : recs) n88 += r[0] == 88;
  EXPECT_LT(n88, 20) << "ended well before the 30 s";
}

}  // namespace
