// The ping test in the real appcore: the menu (menusim) configures and starts it through main_ctrl,
// kpeer plays sv_ctrl (the line's record for the service: 192.0.2.2 and 2001:db8:1::2 on dut0), the
// real hal_ctrl prepares the test environment, the real dnslookup resolves host names at dnsmasq,
// and the device's ping (sim/ping) runs iputils ping. The network: the application's namespace
// (the device) on 192.0.2.0/24 and 2001:db8:1::/64 to "rtr", and "rtr" on 198.51.100.0/24 and
// 2001:db8:2::/64 to "far"; no route leaves them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;
using V = std::vector<int>;

constexpr uint8_t INDEX = 3;

testsupport::Spec ping_spec(const std::string &ip_info) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"sv_ctrl"};
  s.kpeer_options = {{"sv_ctrl",
                      {"--pass-config", "vl_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8",
                       "file@16=" + ip_info, ";", "on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10",
                       "len=1", ";"}}};
  s.menu = std::string(testsupport::kHandshake) + "auto-answer on\n";
  s.net.namespaces = {"rtr", "far"};
  s.net.veths = {{.name = "dut0", .ns = "", .peer = "rtr0", .peer_ns = "rtr",
                  .addrs = {"192.0.2.2/24", "2001:db8:1::2/64"}, .peer_addrs = {"192.0.2.1/24", "2001:db8:1::1/64"}},
                 {.name = "rtr1", .ns = "rtr", .peer = "far0", .peer_ns = "far",
                  .addrs = {"198.51.100.1/24", "2001:db8:2::1/64"},
                  .peer_addrs = {"198.51.100.2/24", "2001:db8:2::2/64"}}};
  s.net.commands = {
      {"rtr", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
      {"rtr", {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}},
      {"", {"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}},
      {"", {"ip", "-6", "route", "add", "2001:db8:2::/64", "via", "2001:db8:1::1"}},
      {"far", {"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"}},
      {"far", {"ip", "-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8:2::1"}},
  };
  s.net.daemons = {{.name = "dnsmasq",
                    .ns = "far",
                    .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                             "--no-hosts", "--user=root", "--bind-interfaces", "--listen-address=198.51.100.2",
                             "--host-record=far.example.test,198.51.100.2,2001:db8:2::2"},
                    .ready = "started, version"}};
  return s;
}

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's line as sv_ctrl reports it: MAC, 192.0.2.2 (first octet last), the name server
    // 198.51.100.2, the global IPv6 address in the first address record, the interface dut0.
    std::vector<char> r(1985, 0);
    const char head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 2, 0, static_cast<char>(192)};
    std::copy(std::begin(head), std::end(head), r.begin());
    const char dns[] = {2, 100, 51, static_cast<char>(198)};
    std::copy(std::begin(dns), std::end(dns), r.begin() + 38);
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::copy(std::begin(v6), std::end(v6), r.begin() + 269);
    r[268] = 2;
    const std::string ifname = "dut0";
    std::copy(ifname.begin(), ifname.end(), r.begin() + 1752);
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    app = std::make_unique<Topology>(ping_spec(files / "ip_info.bin"));
    if (!app->ok()) return;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
  }

  // The ping settings (IP profile 0 of access profile 3, selected) and the destination table:
  // entry 0 198.51.100.2, entry 1 2001:db8:2::2, entry 2 the name far.example.test.
  void configure(unsigned dest, unsigned count, unsigned interval, unsigned size, unsigned mode,
                 unsigned ip_version = 0) {
    testsupport::Menu &m = app->menu();
    for (const std::string &line : std::vector<std::string>{
             "list seq=0x0401",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0",
             "item IP_PROFILE_CONFIGURATION_ID index=0 sig=7 u8@0=" + std::to_string(dest) +
                 " u32@1=" + std::to_string(count) + " u16@5=" + std::to_string(interval) +
                 " u16@7=" + std::to_string(size) + " u8@9=" + std::to_string(mode),
             "item IP_ADDRESS_CONFIGURATION_ID index=0 u8@0=0 ip@1=198.51.100.2",
             "item IP_ADDRESS_CONFIGURATION_ID index=1 u8@0=1 u16@5=0x2001 u16@7=0x0db8 u16@9=2 u16@19=2",
             "item IP_ADDRESS_CONFIGURATION_ID index=2 u8@0=2 str@21=far.example.test",
             "item IP_VERSION_TEST_CONFIGURATION_ID u8@0=" + std::to_string(ip_version),
             "item ACCESS_SELECTED_PROFILE_ID u8@0=3",
             "send-list",
         }) {
      m.command(line);
    }
    ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  }
  void request(uint8_t event, uint8_t type = 2, uint8_t a = 0, uint8_t b = 15) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, type, a, b);
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=" + hex);
  }
  // The next test record of the instance the menu received: its body (record id first).
  std::vector<uint8_t> record(int timeout_ms = testsupport::kWaitMs) {
    Frame f;
    if (!app->menu().take([](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == INDEX; },
                          &f, timeout_ms)) {
      return {};
    }
    return f.body;
  }
  // Records up to and with the end record, by id.
  std::vector<std::vector<uint8_t>> records_to_end(int timeout_ms = 60000) {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      std::vector<uint8_t> r = record(timeout_ms);
      if (r.empty()) break;
      out.push_back(r);
      if (r[0] == 0) break;
    }
    return out;
  }
  static uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  }
  std::string ping_log() const {
    std::ifstream in(app->path("var/log/ping.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

TEST_F(PingTest, FourRepliesFromTheFarEnd) {
  if (!app || !app->ok()) return;
  configure(0, 4, 200, 100, 1);
  request(1);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front(), (std::vector<uint8_t>{54, 0})) << "IPv4";
  std::vector<uint8_t> ids;
  for (const auto &r : recs) ids.push_back(r[0]);
  EXPECT_EQ(ids, (std::vector<uint8_t>{54, 2, 2, 2, 2, 3, 0}));
  const std::vector<uint8_t> &stats = recs[recs.size() - 2];
  ASSERT_EQ(stats.size(), 34u);
  EXPECT_EQ((V{static_cast<int>(le32(stats, 1)), static_cast<int>(le32(stats, 5)), stats[33]}), (V{4, 4, 0}));
  EXPECT_EQ(le32(recs[1], 1), 80u) << "bytes of the first reply: 72 + 8";
  EXPECT_EQ(recs.back(), (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_NE(ping_log().find("ping -I 192.0.2.2 -n -i 0.200 -M do -y 3 -s 72 -c 4 198.51.100.2"), std::string::npos)
      << ping_log();
}

TEST_F(PingTest, NoReplyWhereTheFarEndDropsIcmp) {
  if (!app || !app->ok()) return;
  ASSERT_EQ(app->run({"iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"}, "far").status, 0);
  configure(0, 3, 200, 100, 0);
  request(1);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  size_t no_answer = 0;
  for (const auto &r : recs) no_answer += r[0] == 1;
  EXPECT_GE(no_answer, 1u) << "requests without an answer";
  const std::vector<uint8_t> &stats = recs[recs.size() - 2];
  ASSERT_EQ(stats[0], 3);
  EXPECT_EQ((V{static_cast<int>(le32(stats, 1)), static_cast<int>(le32(stats, 5))}), (V{3, 0}));
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{0, 11}));
}

TEST_F(PingTest, StopEndsAPingWithoutCount) {
  if (!app || !app->ok()) return;
  configure(0, 0, 200, 64, 2);
  request(1);
  std::vector<uint8_t> r;
  do {
    r = record();
  } while (!r.empty() && r[0] != 2);
  ASSERT_FALSE(r.empty()) << "a reply";
  request(2);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[recs.size() - 2][0], 3) << "the statistics after SIGINT";
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 1}));
  EXPECT_EQ(ping_log().find("-c"), std::string::npos) << ping_log();
}

TEST_F(PingTest, HostNameOverIpv6) {
  if (!app || !app->ok()) return;
  // The line's name server, as the line's process gives it to dns_ctrl: 198.51.100.2.
  app->send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=0 u8@16=0 hex@17=026433C6");
  ASSERT_TRUE(app->wait_until([&] {
    std::ifstream in(app->path("etc/resolv.conf"));
    return std::string(std::istreambuf_iterator<char>(in), {}).find("198.51.100.2") != std::string::npos;
  }));
  configure(2, 2, 200, 100, 0, 0);
  request(1);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{54, 1})) << "IPv6 first";
  ASSERT_EQ(recs[1][0], 53);
  EXPECT_EQ(recs.back(), (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_NE(ping_log().find("ping6 -I dut0 -i 0.200 -M dont -y 3 -s 72 -c 2 2001:0db8:0002:0000:0000:0000:0000:0002"),
            std::string::npos)
      << ping_log();
}

}  // namespace
