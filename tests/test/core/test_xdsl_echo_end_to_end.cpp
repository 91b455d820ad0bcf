// The xDSL echo test in the real appcore, its timers run by the real timer service 20 times faster
// than asked: the menu (menusim) configures and starts it through main_ctrl, kpeer plays sv_ctrl
// (the line's record names xdsl_ctrl's queue 41) and xdsl_ctrl, which passes one report on and then
// never answers again. The report reaches the menu re-typed in place, the stop reaches xdsl_ctrl, and
// the guard of the start ends the test with record 0 {0, 0, 2}.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

constexpr uint8_t INDEX = 2;

class XdslEchoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<char> r(1985, 0);
    r[1957] = 41;  // xdsl_ctrl
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    testsupport::Spec s;
    s.rows = testsupport::kAllRows;
    s.kpeers = {"sv_ctrl", "xdsl_ctrl"};
    s.kpeer_options = {{"sv_ctrl",
                        {"--pass-config", "vl_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8",
                         "file@16=" + files / "ip_info.bin", ";", "on", "MSG_CC_COMMON", "ev=9", "reply",
                         "MSG_CC_COMMON", "ev=10", "len=1", ";"}}};
    s.menu = std::string(testsupport::kHandshake) + "auto-answer on\n";
    s.env = {"APPCORE_TIME_SCALE=20"};
    app = std::make_unique<Topology>(s);
    if (!app->ok()) return;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
    testsupport::Menu &m = app->menu();
    for (const std::string &line : std::vector<std::string>{
             "list seq=0x0401",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
             "item ACCESS_SELECTED_PROFILE_ID u8@0=3",
             "send-list",
         }) {
      m.command(line);
    }
    ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  }
  void request(uint8_t event) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, 25, 0, 15);
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=" + hex);
  }
  testing::AssertionResult device_record(Frame *f, int timeout_ms) {
    return app->menu().take(
        [](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_DEVICE_TEST" && x.inst == INDEX; }, f,
        timeout_ms);
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

TEST_F(XdslEchoEndToEnd, ReportStopAndTheGuardOfTheStart) {
  if (!app || !app->ok()) return;
  request(1);
  testsupport::Peer &xdsl = app->peer("xdsl_ctrl");
  ASSERT_TRUE(xdsl.expect("MSG_CE_DEVICE_TEST_COMMON class=3 inst=2 test=2 len=270 ev=0 u8@16=0"));
  xdsl.send("test_ctrl", "MSG_CE_DEVICE_TEST_COMMON class=3 inst=2 test=2 len=270 ev=4 hex@16=7f00a1a2 u8@284=90");
  Frame f;
  ASSERT_TRUE(device_record(&f, testsupport::kWaitMs));
  ASSERT_EQ(f.body.size(), 270u);
  EXPECT_EQ((std::vector<int>{static_cast<int>(f.cls), f.body[0], f.body[1], f.body[3], f.body[4], f.body[269]}),
            (std::vector<int>{3, 1, 0x7f, 0xa1, 0xa2, 90}));
  request(2);
  ASSERT_TRUE(xdsl.expect("MSG_CE_DEVICE_TEST_COMMON len=270 ev=0 u8@16=1"));
  // No end report: the guard started with the test ends it (120 s, 6 s on this clock).
  ASSERT_TRUE(device_record(&f, 30000));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{0, 0, 2}));
  ASSERT_TRUE(app->menu().take([](const Frame &x) {
    return x.dir == "RX" && x.name == "MSG_MC_IND" && x.inst == INDEX && x.b(0) == 5;
  }));
}

}  // namespace
