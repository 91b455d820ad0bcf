// The traffic generator test (type 43) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures the generator's settings of IP profile 0 and starts the
// test; kpeer plays sv_ctrl (the line's record and its rates) and hal_ctrl (the test environment and
// the data path, handle 5); the device's pkt_gen_ctrl (sim/pktgen, started from the root's search
// path) runs against its model of a device under test that loses 0.1 % of the frames. The line's
// interface dut0 is handed to the generator and given back. A second run at layer 2 brings up the
// internal service and resolves the gateway's MAC with the real arping.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kerdosem/source/msg_type_id.h"
#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using testsupport::Msg;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 43;

class TrafficgenEndToEnd : public IpLab {
 protected:
  // The lab with hal_ctrl played by kpeer: the environment and the data path answered at once.
  bool start_lab() {
    std::vector<char> r = iplab::line_record();
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    testsupport::Spec s = iplab::line_spec(files / "ip_info.bin");
    s.kpeers.push_back("hal_ctrl");
    // The line's rates (100 Mbit/s both ways) come with the service.
    s.kpeer_options["sv_ctrl"].insert(s.kpeer_options["sv_ctrl"].end(),
                                      {"on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON_INFO", "ev=0",
                                       "hex@16=02000186A002000186A0", ";"});
    s.kpeer_options["hal_ctrl"] = {"on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8", "len=1", ";",
                                   "on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10", "len=1", ";",
                                   "on", "MSG_CC_TEST_COMMON", "ev=1", "reply", "MSG_CC_TEST_COMMON", "ev=2",
                                   "len=39", "be32@44=5", ";"};
    s.net.veths = {{.name = "dut0", .ns = "", .peer = "rtr0", .peer_ns = "rtr", .addrs = {"192.0.2.2/24"},
                    .peer_addrs = {"192.0.2.1/24"}}};
    s.net.namespaces = {"rtr"};
    app = std::make_unique<testsupport::Topology>(s);
    return app->ok();
  }
  // The configuration as IpLab::configure sends it. hal_ctrl closes the configuration chain and
  // answers the menu; its kpeer passes nothing on, so the list has arrived when kpeer got it.
  void configure_lab(const std::string &items) {
    testsupport::Peer &hal = app->peer("hal_ctrl");
    hal.take_all();
    for (const std::string &line :
         {std::string("list seq=0x0401"), std::string("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3"),
          std::string("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0"), items,
          std::string("item ACCESS_SELECTED_PROFILE_ID u8@0=3"), std::string("send-list")}) {
      app->menu().command(line);
    }
    ASSERT_TRUE(hal.expect("MSG_CC_CONFIGURATION"));
  }
  std::string mac_of_dut0() {
    const testsupport::RunResult r = app->run({"ip", "-o", "link", "show", "dut0"});
    const std::size_t at = r.out.find("link/ether ");
    return at == std::string::npos ? r.out : r.out.substr(at + 11, 17);
  }
};

// Layer 0, 1518-byte frames at 10 Mbit/s for 5 s against a far side that loses 0.1 %: the menu gets
// the forerun indications, the address record, the records 50 of the run with rising elapsed time,
// the final one with loss rate 10 and averaged rates, and the end record {1, 0, 1, 0}; hal_ctrl got
// the data path on for dut0 and off with handle 5; dut0 has the line's MAC again.
TEST_F(TrafficgenEndToEnd, DirectRoadThenArpingThroughTheFirstService) {
  if (!start_lab()) return;
  std::ofstream(app->path("etc/pkt_gen_ctrl.conf")) << "loss 1000\nlatency 300\n";
  configure_lab("item IP_PROFILE_CONFIGURATION_ID index=0 sig=16 u8@0=2 u32@1=10000 u8@5=0 u8@6=5 u16@14=1518 u8@55=0");
  request(1, TYPE);
  const auto recs = records_to_end(90000);
  const std::string log = program_log("pkt_gen_ctrl");
  ASSERT_FALSE(recs.empty()) << log;
  std::vector<std::string> seq;
  std::vector<Bytes> fifty;
  for (const Bytes &r : recs) {
    if (r[0] == 60) {
      seq.push_back("60:" + std::to_string(r[1]) + "," + std::to_string(r[2]) + "," + std::to_string(r[3]));
    } else if (r[0] == 50) {
      fifty.push_back(r);
      if (seq.back() != "50") seq.push_back("50");
    } else {
      seq.push_back(std::to_string(r[0]));
    }
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"60:0,0,0", "76", "60:0,0,0", "60:1,1,1", "50", "0"})) << log;
  ASSERT_GE(fifty.size(), 5u) << log;
  for (std::size_t i = 1; i + 2 < fifty.size(); ++i) {
    EXPECT_GT(fifty[i][21] + 60 * fifty[i][22], fifty[i - 1][21] + 60 * fifty[i - 1][22]) << "elapsed time rises";
  }
  const Bytes &final = fifty.back();
  const uint32_t tx = le32(final, 1), rx = le32(final, 35);
  EXPECT_NEAR(tx, 4063, 30) << "5 s of 812.7 frames";
  EXPECT_EQ(rx, tx - tx / 1000);
  EXPECT_EQ(le16(final, 63), 10) << "loss rate in hundredths of a percent";
  EXPECT_EQ(le32(final, 65), tx - rx);
  EXPECT_NEAR(le32(final, 69), 10000, 300) << "averaged transmit line rate, kbit/s";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));

  testsupport::Peer &hal = app->peer("hal_ctrl");
  auto data_path = [](uint32_t on) {
    return [on](const Msg &m) {
      return m.type() == MSG_CC_TEST_COMMON && m.event() == 1 && m.be32(16) == on &&
             std::string(reinterpret_cast<const char *>(&m.bytes[20])) == "dut0";
    };
  };
  Msg off;
  EXPECT_TRUE(hal.expect_in_order({testsupport::Match(data_path(1)), testsupport::Match(data_path(0))}));
  const std::vector<Msg> &all = hal.received();
  for (const Msg &m : all) {
    if (data_path(0)(m)) off = m;
  }
  EXPECT_EQ(off.be32(44), 5u) << "switched off with the handle hal_ctrl gave";
  EXPECT_EQ(mac_of_dut0(), "00:11:22:33:44:55") << "the line's MAC back on dut0";
  EXPECT_NE(log.find("exit"), std::string::npos) << log;
  release(TYPE);

  // The same instance again, now at layer 2 towards 198.51.100.7 beyond the own subnet: slot 16
  // comes up, the real arping (sim/resolver over iputils arping) asks for the gateway 192.0.2.1 and
  // learns rtr0's MAC, which the address record carries; after the run slot 16 goes down.
  testsupport::Peer &sv = app->peer("sv_ctrl");
  sv.take_all();
  configure_lab("item IP_PROFILE_CONFIGURATION_ID index=0 sig=16 u8@0=2 u32@1=10000 u8@5=0 u8@6=2 u16@14=1518 "
                "ip@17=192.0.2.2 ip@29=198.51.100.7 ip@47=255.255.255.0 ip@51=192.0.2.1 u8@55=2 u8@60=1");
  request(1, TYPE);
  const auto recs2 = records_to_end(90000);
  const std::string arping_log = program_log("arping");
  ASSERT_GE(recs2.size(), 3u) << arping_log;
  EXPECT_EQ((std::vector<int>{recs2[0][0], recs2[0][1], recs2[1][0]}), (std::vector<int>{60, 3, 76}));
  const testsupport::RunResult rtr = app->run({"ip", "-o", "link", "show", "rtr0"}, "rtr");
  const std::size_t at = rtr.out.find("link/ether ");
  ASSERT_NE(at, std::string::npos) << rtr.out;
  char learned[18];
  const Bytes &a = recs2[1];
  ASSERT_EQ(a.size(), 100u);
  snprintf(learned, sizeof learned, "%02x:%02x:%02x:%02x:%02x:%02x", a[52], a[53], a[54], a[55], a[56], a[57]);
  EXPECT_EQ(std::string(learned), rtr.out.substr(at + 11, 17)) << "the MAC the real arping learned";
  EXPECT_NE(arping_log.find("-q -c 3 -I dut0 -s 192.0.2.2 -Y 3 -Z 0 192.0.2.1"), std::string::npos) << arping_log;
  EXPECT_EQ(recs2.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(sv.expect_in_order({"MSG_CC_COMMON ev=7 svc=16", "MSG_CC_COMMON ev=9 svc=16"}));
  release(TYPE);
}

}  // namespace
