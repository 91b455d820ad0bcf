// The tests of the USB accessories in the real appcore, in network and mount namespaces of the
// test's own: the real event process learns of the devices from kernel hot-plug events injected into
// the namespace's uevent socket (ueventinject), the menu (menusim) starts and drives the tests
// through main_ctrl, the port-pin tool is the stand-in that logs its options, and the copper test
// box's program is hwstub as wkb_ctrl, started by test_ctrl along the search path; the mobile-radio
// modem's usb_mobile_radio_ctrl is hwstub too, started by hal_ctrl for the modem's line.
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
  // sv_rules: what sv_ctrl answers besides; with_if_ctrl: if_ctrl played too, to ask pl_ctrl for a
  // line.
  void start(const std::string &hwstub = "", const std::vector<std::string> &sv_rules = {},
             bool with_if_ctrl = false) {
    testsupport::Spec s;
    s.rows = testsupport::kAllRows;
    s.kpeers = {"sv_ctrl"};
    s.kpeer_options = {{"sv_ctrl", {"--pass-config", "vl_ctrl"}}};
    s.kpeer_options["sv_ctrl"].insert(s.kpeer_options["sv_ctrl"].end(), sv_rules.begin(), sv_rules.end());
    if (with_if_ctrl) {
      s.kpeers.push_back("if_ctrl");
      s.kpeer_options["if_ctrl"] = {"--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl"};
    }
    s.menu = std::string(testsupport::kHandshake) + "auto-answer on\n";
    s.net.own = true;
    s.hwstub = hwstub;
    app = std::make_unique<Topology>(s);
    if (!app->ok()) return;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
  }
  // The menu's start (event 1) or stop (event 2) of a test of the type, with service A (15: none).
  void request(uint8_t event, uint8_t type, uint8_t service = 15) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X0F", event, type, service);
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
  // A modem is told by its interface (the kernel's event of it) instead of its serial line.
  void plug(const std::string &product, bool add, const std::string &interface = "") {
    if (add) {
      ASSERT_TRUE(app->wait_until([&] { return port1() == "-q"; }, 30000));
    }
    std::vector<std::string> argv = {"ueventinject", "send", add ? "add" : "remove", HOST, "SUBSYSTEM=usb",
                                     "DEVTYPE=usb_device", "PRODUCT=" + product, "TYPE=0/0/0", "BUSNUM=001",
                                     "DEVNUM=002"};
    const std::vector<std::string> serial = {";", "send", "add", std::string(HOST) + "/1-1:1.0/ttyUSB0/tty/ttyUSB0",
                                             "SUBSYSTEM=tty", "MAJOR=188", "MINOR=0", "DEVNAME=ttyUSB0"};
    const std::vector<std::string> iface = {";", "send", "add", std::string(HOST) + "/1-1:1.0", "SUBSYSTEM=usb",
                                            "DEVTYPE=usb_interface", "PRODUCT=" + product, "INTERFACE=" + interface};
    if (add) argv.insert(argv.end(), interface.empty() ? serial.begin() : iface.begin(),
                         interface.empty() ? serial.end() : iface.end());
    ASSERT_EQ(app->run(argv).status, 0);
    // A device pulled takes its port's power with it.
    if (!add) {
      ASSERT_TRUE(app->wait_until([&] { return port1() == "-r"; }));
    }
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
  // The instance reports that its test ended (5); the menu releases it (3) and it is released (6).
  testing::AssertionResult release(uint8_t type, uint8_t service) {
    auto ind = [](uint8_t state) {
      return [state](const Frame &x) {
        return x.dir == "RX" && x.name == "MSG_MC_IND" && x.inst == INDEX && x.b(0) == state;
      };
    };
    testing::AssertionResult r = app->menu().take(ind(5));
    if (!r) return r;
    request(3, type, service);
    return app->menu().take(ind(6));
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

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

// The modem's scan requests (MSG_CE_TEST_COMMON 121) as usb_mobile_radio_ctrl took them, each its 27
// bytes after the event: mode (u32), pass, provider data, bytes A and B.
std::vector<std::vector<uint8_t>> scan_requests(Topology &app) {
  std::vector<std::vector<uint8_t>> out;
  for (const testsupport::HwMsg &h : app.hw_messages()) {
    if (!h.rx || h.program != "usb_mobile_radio_ctrl" || h.msg.name() != "MSG_CE_TEST_COMMON") continue;
    if (h.msg.be16(15) != 121 || h.msg.body.size() < 29) continue;
    out.emplace_back(h.msg.body.begin() + 2, h.msg.body.begin() + 29);
  }
  return out;
}

std::vector<uint8_t> scan_request(uint8_t mode, uint8_t pass, const std::vector<uint8_t> &provider = {}) {
  std::vector<uint8_t> r(27, 0);
  r[3] = mode;
  r[4] = pass;
  if (provider.size() == 24) std::copy(provider.begin() + 2, provider.end(), r.begin() + 5);
  return r;
}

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

// The LTE scan (type 55) over the modem plugged in: the mobile-radio access configured, the line
// asked of pl_ctrl (by if_ctrl, played here), hal_ctrl starts usb_mobile_radio_ctrl (hwstub) for it
// and the modem comes; the test reaches the program at the queue that the activated service names
// (sv_ctrl's part, played here too: above the line the mobile-radio address comes through pppd over
// the modem, which the scan does not use). A scan stopped from the menu while a cell is asked for
// ends with "END" and no record; a scan left to run asks three times for the providers, the cell of
// the one of kind 1 each time, and gives the menu one record per provider and pass: the cell's
// values for the first, the provider's own bytes with the pass and the "no cell" values for the
// second. The line released at the end takes the program with it.
TEST_F(UsbDeviceEndToEnd, LteScan) {
  std::vector<char> info(1985, 0);
  info[1957] = 69;  // usb_mobile_radio_ctrl
  std::ofstream(files / "lte_info.bin", std::ios::binary)
      .write(info.data(), static_cast<std::streamsize>(info.size()));
  // The first cell request goes unanswered.
  ASSERT_NO_FATAL_FAILURE(start("prog=usb_mobile_radio_ctrl times=1 match=17:00000002 on=MSG_CE_TEST_COMMON/121 "
                                "drop\n",
                                {"on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8",
                                 "file@16=" + files / "lte_info.bin", ";", "on", "MSG_CC_COMMON", "ev=9", "reply",
                                 "MSG_CC_COMMON", "ev=10", "len=1", ";"},
                                true));
  if (!app || !app->ok()) return;
  testsupport::Menu &m = app->menu();
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0401",
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=10",
           "item IF_PL_CONFIGURATION_ID index=3 u8@0=16 u8@1=38",
           "item ACCESS_SELECTED_PROFILE_ID u8@0=3",
           "send-list",
       }) {
    m.command(line);
  }
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  app->send("if_ctrl", "pl_ctrl", "MSG_CC_COMMON class=1 len=1986 pl=16 vl=20 instnr=20 ev=7");
  ASSERT_TRUE(m.check("expect MSG_MC_IND class=0 inst=16 ev=0"));
  m.command("send MSG_MC_CONF class=0 inst=16 ev=1");
  ASSERT_TRUE(app->wait_until([&] { return app->hw_log().find("ARGV usb_mobile_radio_ctrl") != std::string::npos; },
                              30000))
      << app->log();
  EXPECT_NE(app->hw_log().find("ARGV usb_mobile_radio_ctrl --pltypeid=16 --procid=69"), std::string::npos);
  plug("12d1/1506/102", true, "255/2/22");
  ASSERT_TRUE(app->peer("if_ctrl").expect("MSG_CC_COMMON pl=16 ev=8", nullptr, 30000)) << app->hw_log();

  // Provider 0 (kind 1) and provider 1 (kind 0) as the modem lists them.
  const std::vector<uint8_t> p0 = {1, 1, 'Z', 'e', 'l', 'v', 'o', ' ', 'M', 'o', 'b', 'i',
                                   'l', 0, 0, 0, 0, 0, 0x02, 0x62, 0x00, 0x01, 7, 3};
  const std::vector<uint8_t> p1 = {1, 0, 'N', 'o', 'r', 'd', 'n', 'e', 't', 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0x02, 0x62, 0x00, 0x03, 2, 1};
  auto cell_request = [&](uint8_t pass) {
    std::vector<uint8_t> r = scan_request(2, pass, p0);
    r[25] = 7, r[26] = 3;
    return r;
  };

  // The first scan: its first cell request is not answered; the menu's stop ends it with "END".
  request(1, 55, 0);
  ASSERT_TRUE(app->wait_until([&] { return scan_requests(*app).size() >= 2; }));
  request(2, 55, 0);
  Frame f;
  ASSERT_TRUE(record(0, &f)) << app->hw_log();
  EXPECT_EQ(f.b(1), 1);
  EXPECT_EQ(scan_requests(*app), (std::vector<std::vector<uint8_t>>{scan_request(1, 1), cell_request(1),
                                                                   scan_request(0, 0)}));
  ASSERT_TRUE(app->peer("sv_ctrl").expect("MSG_CC_COMMON ev=9"));
  ASSERT_TRUE(release(55, 0));

  // The second scan runs its three passes and ends by itself, its service released.
  request(1, 55, 0);
  std::vector<Frame> recs;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(app->menu().take(
        [](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == INDEX; }, &f, 30000))
        << app->hw_log();
    recs.push_back(f);
  }
  ASSERT_TRUE(record(0, &f));
  EXPECT_EQ(f.b(1), 1) << "the scan went its course";
  std::vector<uint8_t> with_cell = {78};
  with_cell.insert(with_cell.end(), p0.begin() + 2, p0.begin() + 22);
  with_cell.insert(with_cell.end(), {0x2D, 0x11, 0x4A, 0x1F, 0x03, 0x02, 0xC8, 0x00, 0xC4, 0xB3, 0xA2, 0x01});
  for (uint8_t pass = 1; pass <= 3; ++pass) {
    std::vector<uint8_t> without = {78};
    without.insert(without.end(), p1.begin() + 2, p1.begin() + 22);
    without.insert(without.end(), {2, pass, 0x04, 0x80, 0x04, 0x80, 0x04, 0x80, 0xFB, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(recs[2 * (pass - 1)].body, with_cell) << "pass " << int(pass);
    EXPECT_EQ(recs[2 * (pass - 1) + 1].body, without) << "pass " << int(pass);
  }
  const std::vector<std::vector<uint8_t>> all = scan_requests(*app);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(all.begin() + 3, all.end()),
            (std::vector<std::vector<uint8_t>>{scan_request(1, 1), cell_request(1), scan_request(1, 2),
                                               cell_request(2), scan_request(1, 3), cell_request(3),
                                               scan_request(0, 0)}));
  ASSERT_TRUE(app->peer("sv_ctrl").expect("MSG_CC_COMMON ev=9"));
  ASSERT_TRUE(release(55, 0));

  // The line released: hal_ctrl ends the modem's program, and its queue goes with it.
  app->send("if_ctrl", "pl_ctrl", "MSG_CC_COMMON class=1 len=1986 pl=16 vl=20 instnr=20 ev=9 u8@16=1");
  ASSERT_TRUE(app->peer("if_ctrl").expect("MSG_CC_COMMON pl=16 ev=10"));
  ASSERT_TRUE(app->wait_until([&] { return app->hw_log().find("EXIT 0") != std::string::npos; })) << app->hw_log();
  EXPECT_NE(access(app->path("home/fifo.usb_mobile_radio_ctrl").c_str(), F_OK), 0);
}

}  // namespace
