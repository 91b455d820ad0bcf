// The iperf client test in the real appcore: the menu (menusim) configures and starts it through
// main_ctrl, kpeer plays sv_ctrl (the line's record: 192.0.2.2 on dut0, name server 198.51.100.2),
// the real hal_ctrl prepares the test environment, the real dnslookup resolves the server's name at
// dnsmasq and the device's iperf3 (sim/iperf) measures against Debian's iperf3 server. The network:
// the application's namespace (the device) on 192.0.2.0/24 to "far" (198.51.100.2) through "rtr".
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

constexpr uint8_t INDEX = 2;

testsupport::Spec iperf_spec(const std::string &ip_info) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"sv_ctrl"};
  s.kpeer_options = {{"sv_ctrl",
                      {"--pass-config", "vl_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8",
                       "file@16=" + ip_info, ";", "on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10",
                       "len=1", ";"}}};
  s.menu = std::string(testsupport::kHandshake) + "auto-answer on\n";
  s.net.namespaces = {"rtr", "far"};
  s.net.veths = {{.name = "dut0", .ns = "", .peer = "rtr0", .peer_ns = "rtr", .addrs = {"192.0.2.2/24"},
                  .peer_addrs = {"192.0.2.1/24"}},
                 {.name = "rtr1", .ns = "rtr", .peer = "far0", .peer_ns = "far", .addrs = {"198.51.100.1/24"},
                  .peer_addrs = {"198.51.100.2/24"}}};
  s.net.commands = {
      {"rtr", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
      {"", {"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}},
      {"far", {"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"}},
  };
  s.net.daemons = {{.name = "dnsmasq",
                    .ns = "far",
                    .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                             "--no-hosts", "--user=root", "--bind-interfaces", "--listen-address=198.51.100.2",
                             "--host-record=iperf.example.test,198.51.100.2"},
                    .ready = "started, version"},
                   {.name = "iperf3",
                    .ns = "far",
                    .argv = {"/usr/bin/iperf3", "-s", "-B", "198.51.100.2", "-p", "5201", "--forceflush"},
                    .ready = "Server listening"}};
  return s;
}

class IperfEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<char> r(1985, 0);
    const char head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 2, 0, static_cast<char>(192)};
    std::copy(std::begin(head), std::end(head), r.begin());
    const char dns[] = {2, 100, 51, static_cast<char>(198)};
    std::copy(std::begin(dns), std::end(dns), r.begin() + 38);
    const std::string ifname = "dut0";
    std::copy(ifname.begin(), ifname.end(), r.begin() + 1752);
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    app = std::make_unique<Topology>(iperf_spec(files / "ip_info.bin"));
    if (!app->ok()) return;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
    // The line's name server, as the line's process gives it to dns_ctrl.
    app->send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=0 u8@16=0 hex@17=026433C6");
    ASSERT_TRUE(app->wait_until([&] {
      std::ifstream in(app->path("etc/resolv.conf"));
      return std::string(std::istreambuf_iterator<char>(in), {}).find("198.51.100.2") != std::string::npos;
    }));
  }
  std::vector<uint8_t> record(int timeout_ms) {
    Frame f;
    if (!app->menu().take([](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == INDEX; },
                          &f, timeout_ms)) {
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

}  // namespace
