// test_ctrl in the real appcore: the menu (menusim) asks for tests through main_ctrl, kpeer plays
// sv_ctrl (answering activations with a line record and deactivations by rule, and passing the
// configuration on), the real hal_ctrl prepares and removes the test environment, and the menu
// sees every indication through trace_ctrl and drv_comm. Power management is switched by the
// device's init scripts, played by the recorders of sim/bin.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

class TestCtrlChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // A line record as sv_ctrl reports an activated service: the address 10.1.0.2 and the
    // interface name.
    std::vector<char> record(1985, 0);
    const char head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0, 1, 10};
    std::copy(std::begin(head), std::end(head), record.begin());
    const std::string ifname = "eth0.20";
    std::copy(ifname.begin(), ifname.end(), record.begin() + 1752);
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(record.data(), record.size());
    app = std::make_unique<Topology>(testsupport::Spec{
        .rows = testsupport::kAllRows,
        // ext_pc_client: a process that asks for tests itself (an internal requester).
        .kpeers = {"sv_ctrl", "ext_pc_client"},
        .kpeer_options = {{"sv_ctrl",
                           {"--pass-config", "vl_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8",
                            "file@16=" + (files / "ip_info.bin"), ";", "on", "MSG_CC_COMMON", "ev=9", "reply",
                            "MSG_CC_COMMON", "ev=10", "len=1", ";"}}},
        .menu = std::string(testsupport::kHandshake) + "auto-answer on\n"});
    if (!app->ok()) return;
    // hal_ctrl builds its controllers once the device record and the full configuration came.
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
  }

  // The menu's request for a test instance: event, then the type and the services.
  void request(uint8_t index, uint8_t event, uint8_t type, uint8_t a = 15, uint8_t b = 15) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, type, a, b);
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(index) + " hex=" + hex);
  }
  // The test indications of an instance the menu received, each as {event, type, cause, error, detail}.
  std::vector<int> next_indication(uint8_t index, std::vector<int> *fields = nullptr) {
    Frame f;
    if (!app->menu().take([&](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_IND" && x.cls == 3 && x.inst == index; },
                          &f)) {
      return {};
    }
    if (fields != nullptr) *fields = {f.b(2), f.b(3), f.b(4)};
    return {f.b(0), f.b(1)};
  }
  std::string initd_log() const {
    std::ifstream in(app->path("var/log/initd.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

TEST_F(TestCtrlChain, UnknownTypeOnServiceZeroRunsTheWholeWay) {
  if (!app->ok()) return;
  testsupport::Peer &sv = app->peer("sv_ctrl");
  request(3, 1, 1, 0, 15);
  ASSERT_TRUE(sv.expect("MSG_CC_COMMON ev=7 svc=0 test=3 addr8=1 sender=test_ctrl"));
  EXPECT_EQ(next_indication(3), (std::vector<int>{0, 1}));
  EXPECT_EQ(next_indication(3), (std::vector<int>{2, 1})) << "hal_ctrl prepared the environment";
  ASSERT_TRUE(sv.expect("MSG_CC_COMMON ev=9 svc=0 test=3 addr8=1"));
  EXPECT_EQ(next_indication(3), (std::vector<int>{4, 1}));
  std::vector<int> end;
  EXPECT_EQ(next_indication(3, &end), (std::vector<int>{5, 1}));
  EXPECT_EQ(end, (std::vector<int>{0, 8, 0}));
  EXPECT_TRUE(app->wait_log("unknown test requested 1"));
  request(3, 3, 1);
  EXPECT_EQ(next_indication(3), (std::vector<int>{6, 1}));
  EXPECT_EQ(initd_log(), "") << "type 1 needs no full performance";
}

// A download (sensitive) with no service: power management off while it runs, on after the release.
// Without a server profile in the configuration it ends at once with error 60.
TEST_F(TestCtrlChain, DownloadSwitchesPowerManagementOffWhileItRuns) {
  if (!app->ok()) return;
  request(0, 1, 13);
  EXPECT_EQ(next_indication(0), (std::vector<int>{0, 13}));
  EXPECT_EQ(next_indication(0), (std::vector<int>{2, 13}));
  Frame record;
  ASSERT_TRUE(app->menu().take([](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_TEST"; }, &record));
  EXPECT_EQ(record.body, (std::vector<uint8_t>{0, 0, 60, 1, 0, 0, 0, 0}));
  std::vector<int> end;
  EXPECT_EQ(next_indication(0, &end), (std::vector<int>{5, 13}));
  EXPECT_EQ(end, (std::vector<int>{2, 8, 1}));
  EXPECT_EQ(initd_log(), "pm stop\n");
  request(0, 3, 13);
  EXPECT_EQ(next_indication(0), (std::vector<int>{6, 13}));
  EXPECT_TRUE(app->wait_until([&] { return initd_log() == "pm stop\npm start\n"; })) << initd_log();
  EXPECT_TRUE(app->peer("sv_ctrl").quiet(testsupport::Match("MSG_CC_COMMON"), 0));
}

// A firmware update from the menu: item 93 = 1 to the menu, whose acknowledgement (through main_ctrl)
// lets the test start; after the release item 93 = 0 and, once acknowledged, the release indication.
TEST_F(TestCtrlChain, FirmwareUpdateWaitsForTheMenusAcknowledgements) {
  if (!app->ok()) return;
  testsupport::Peer &sv = app->peer("sv_ctrl");
  auto item93 = [&](uint8_t value) {
    return app->menu().take([&](const Frame &f) {
      return f.dir == "RX" && f.name == "MSG_MC_CONFIGURATION" && f.b(0) == 1 && f.b(2) == 1 && f.b(5) == 93 &&
             f.b(6) == 0 && f.b(7) == value;
    });
  };
  request(1, 1, 38, 0, 15);
  ASSERT_TRUE(item93(1));
  ASSERT_TRUE(sv.expect("MSG_CC_COMMON ev=7 svc=0 test=1 addr8=38"));
  EXPECT_EQ(next_indication(1), (std::vector<int>{0, 38}));
  EXPECT_EQ(next_indication(1), (std::vector<int>{2, 38}));
  request(1, 2, 38);
  EXPECT_EQ(next_indication(1), (std::vector<int>{4, 38}));
  EXPECT_EQ(next_indication(1), (std::vector<int>{5, 38}));
  request(1, 3, 38);
  ASSERT_TRUE(item93(0));
  EXPECT_EQ(next_indication(1), (std::vector<int>{6, 38}));
}

// A test another process asks for (class 16, its own row in header byte 12): the end report goes
// through trace_ctrl to that process, not to the menu.
TEST_F(TestCtrlChain, AnInternalRequesterGetsTheEndReportOfItsTest) {
  if (!app->ok()) return;
  testsupport::Peer &requester = app->peer("ext_pc_client");
  const std::string head = "MSG_CC_COMMON class=16 test=2 module=74 len=1986";
  app->send("ext_pc_client", "test_ctrl", head + " ev=1 u8@16=14 u8@17=15 u8@18=15");
  ASSERT_TRUE(app->menu().take([](const Frame &f) {
    return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 3 && f.inst == 2 && f.b(0) == 2;
  }));
  app->send("ext_pc_client", "test_ctrl", head + " ev=2");
  testsupport::Msg end;
  ASSERT_TRUE(requester.expect("MSG_CC_TEST_COMMON class=16 test=2 module=74 ev=3 sender=test_ctrl", &end));
  EXPECT_EQ(end.body_length(), 39u);
  EXPECT_EQ((std::vector<uint8_t>{end.at(16), end.at(17)}), (std::vector<uint8_t>{0, 1})) << "the stub's end record";
  EXPECT_EQ(app->menu().count_rx("MSG_MC_TEST"), 0u) << "type 14 reports to its requester only";
  EXPECT_EQ(app->log().find("not taken, dropped"), std::string::npos);
  app->send("ext_pc_client", "test_ctrl", head + " ev=3");
  EXPECT_TRUE(requester.quiet(testsupport::Match("MSG_CC_TEST_COMMON"), 300));
}

}  // namespace
