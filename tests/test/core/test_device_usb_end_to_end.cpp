// The tests of the USB accessories in the real appcore, in network and mount namespaces of the
// test's own: the real event process learns of the devices from kernel hot-plug events injected into
// the namespace's uevent socket (ueventinject), the menu (menusim) starts and drives the tests
// through main_ctrl, the port-pin tool is the stand-in that logs its options, and the copper test
// box's program is hwstub as wkb_ctrl, started by test_ctrl along the search path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

constexpr uint8_t INDEX = 2;
constexpr const char *HOST = "/devices/platform/ehci-platform/usb1/1-1";

class UsbDeviceEndToEnd : public ::testing::Test {
 protected:
  void start(const std::string &hwstub = "") {
    testsupport::Spec s;
    s.rows = testsupport::kAllRows;
    s.kpeers = {"sv_ctrl"};
    s.kpeer_options = {{"sv_ctrl", {"--pass-config", "vl_ctrl"}}};
    s.menu = std::string(testsupport::kHandshake) + "auto-answer on\n";
    s.net.own = true;
    s.hwstub = hwstub;
    app = std::make_unique<Topology>(s);
    if (!app->ok()) return;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
  }
  // The menu's start (event 1) or stop (event 2) of a test of the type without services.
  void request(uint8_t event, uint8_t type) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X0F0F", event, type);
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=" + hex);
  }
  // The menu's MSG_MC_TEST_REQ: its event, then the block from body byte 2.
  void test_request(uint8_t event, const std::string &block_hex) {
    char head[8];
    snprintf(head, sizeof head, "%02X00", event);
    app->menu().command("send MSG_MC_TEST_REQ class=3 inst=" + std::to_string(INDEX) + " len=274 hex=" + head +
                        block_hex);
  }
  // A USB device (vendor/product/version) plugged into port 1 with its serial line ttyUSB0, or pulled.
  // While a registered kind is missing the event process powers the ports in turn: a device is
  // plugged while its port is powered.
  void plug(const std::string &product, bool add) {
    if (add) ASSERT_TRUE(app->wait_until([&] { return port1() == "-q"; }, 30000));
    std::vector<std::string> argv = {"ueventinject", "send", add ? "add" : "remove", HOST, "SUBSYSTEM=usb",
                                     "DEVTYPE=usb_device", "PRODUCT=" + product, "TYPE=0/0/0", "BUSNUM=001",
                                     "DEVNUM=002"};
    if (add) {
      for (const std::string &w : std::vector<std::string>{
               ";", "send", "add", std::string(HOST) + "/1-1:1.0/ttyUSB0/tty/ttyUSB0", "SUBSYSTEM=tty", "MAJOR=188",
               "MINOR=0", "DEVNAME=ttyUSB0"}) {
        argv.push_back(w);
      }
    }
    ASSERT_EQ(app->run(argv).status, 0);
    // A device pulled takes its port's power with it.
    if (!add) ASSERT_TRUE(app->wait_until([&] { return port1() == "-r"; }));
  }
  // The last power option of port 1 in the portpins log.
  std::string port1() const {
    std::string last;
    for (const std::string &o : port_pins()) {
      if (o == "-q" || o == "-r") last = o;
    }
    return last;
  }
  // The next MSG_MC_TEST record of the test with the id given.
  testing::AssertionResult record(uint8_t id, Frame *f, int timeout_ms = 30000) {
    return app->menu().take(
        [id](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == INDEX && x.b(0) == id; },
        f, timeout_ms);
  }
  std::vector<std::string> port_pins() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(app->path("var/log/portpins.log")));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
  }
  // The probe's own pin options in the portpins log (the event process's port power is left out).
  std::vector<std::string> probe_pins() const {
    std::vector<std::string> out;
    for (const std::string &o : port_pins()) {
      if (o == "-L" || o == "-l" || o == "-K" || o == "-k" || o == "-p" || o == "-n" || o == "-N") out.push_back(o);
    }
    return out;
  }

  std::unique_ptr<Topology> app;
};

// The probe (kind 1) plugged, set, pulled, plugged again and the test stopped: record 48 follows it,
// the pins are set by the menu's request and its LEDs go off at the end.
TEST_F(UsbDeviceEndToEnd, ActiveProbe) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (!app || !app->ok()) return;
  request(1, 76);
  Frame f;
  ASSERT_TRUE(record(48, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{48, 1, 0}));
  plug("10c4/86bf/100", true);
  ASSERT_TRUE(record(48, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{48, 2, 1}));
  test_request(8, "0100");
  ASSERT_TRUE(app->wait_until([&] { return probe_pins().size() >= 3; }));
  EXPECT_EQ(probe_pins(), (std::vector<std::string>{"-L", "-k", "-n"}));
  plug("10c4/86bf/100", false);
  ASSERT_TRUE(record(48, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{48, 1, 1}));
  plug("10c4/86bf/100", true);
  ASSERT_TRUE(record(48, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{48, 2, 1}));
  request(2, 76);
  ASSERT_TRUE(record(48, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{48, 0, 0}));
  ASSERT_TRUE(record(0, &f));
  EXPECT_EQ(f.b(2), 1) << "error 1";
  EXPECT_EQ(probe_pins(), (std::vector<std::string>{"-L", "-k", "-n", "-N"}));
}

// The copper test box (kind 2): its attach starts wkb_ctrl with the box's command line, a menu
// command reaches it and its data block, status byte and box record reach the menu unchanged;
// pulling the box finishes the program with record 59, plugging it in again starts it anew, and a
// stop that meets the new program while it comes up (before its queue is there) ends the test with
// error 1 and the program with it, its queue gone.
TEST_F(UsbDeviceEndToEnd, CopperTestBox) {
  ASSERT_NO_FATAL_FAILURE(start(
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=274 be16@15=62 hex@17=0102030405 u8@288=0x99\n"
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=3 be16@15=63 u8@17=0x21\n"
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=274 be16@15=64 hex@17=0000001004001000 u8@288=0x77\n"));
  if (!app || !app->ok()) return;
  request(1, 52);
  plug("10c4/88ff/100", true);
  ASSERT_TRUE(app->wait_until([&] { return app->hw_log().find("ARGV wkb_ctrl") != std::string::npos; }, 30000));
  EXPECT_NE(app->hw_log().find("ARGV wkb_ctrl -bTestId 2 -bFwUpdate 0 -bLdUpdate 0 -cFileName "
                               "/usr/appl/wkb/ZWireKit.BI5"),
            std::string::npos);
  // The menu's command once the program reads its queue.
  ASSERT_TRUE(app->wait_until([&] { return app->hw_log().find("RX ") != std::string::npos ||
                                           access(app->path("home/fifo.wkb_ctrl").c_str(), F_OK) == 0; }));
  test_request(14, "42");
  Frame f;
  ASSERT_TRUE(record(55, &f));
  ASSERT_EQ(f.body.size(), 273u);
  EXPECT_EQ((std::vector<int>{f.b(1), f.b(5), f.b(272)}), (std::vector<int>{1, 5, 0x99}));
  ASSERT_TRUE(record(57, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{57, 0x21}));
  ASSERT_TRUE(record(58, &f));
  EXPECT_EQ((std::vector<int>{f.b(4), f.b(5), f.b(7), f.b(272)}), (std::vector<int>{0x10, 4, 0x10, 0x77}));

  plug("10c4/88ff/100", false);
  ASSERT_TRUE(record(59, &f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{59, 0}));
  ASSERT_TRUE(app->wait_until([&] { return app->hw_log().find("EXIT 0") != std::string::npos; }));
  // The next program takes its time before it makes its queue.
  std::ofstream(app->path("hwstub.script"), std::ios::app) << "prog=wkb_ctrl launch delay 20000\n";
  plug("10c4/88ff/100", true);
  ASSERT_TRUE(app->wait_until(
      [&] {
        const std::string log = app->hw_log();
        return log.find("ARGV wkb_ctrl", log.find("ARGV wkb_ctrl") + 1) != std::string::npos;
      },
      30000));
  request(2, 52);
  ASSERT_TRUE(record(0, &f));
  EXPECT_EQ(f.b(2), 1) << "error 1";
  // The end record comes once the program has ended.
  EXPECT_NE(access(app->path("home/fifo.wkb_ctrl").c_str(), F_OK), 0) << "no queue outlives the program";
}

}  // namespace
