// The event and QR-code processes seen from the menu: menusim on the mailbox, and the runtime
// started with the menu side (drv_comm, main_ctrl, trace_ctrl), process 0's timer service, event and
// qrcode_ctrl, as appcore runs them. Requests go the menu's way in (drv_comm, main_ctrl), answers the
// relay's way out (trace_ctrl, drv_comm).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/kerdos_comm/kerdos_comm.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/qrcode_ctrl/qrcode_ctrl.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "main_ctrl_event/module_child.h"
#include "support/sandbox.h"

namespace menutest {
namespace {

using testsupport::Program;

std::string chunk_words(const std::string &part, unsigned total) {
  return "send MSG_MC_QR_CODE class=4 len=255 u8@15=0 hex@16=" +
         hex(std::vector<uint8_t>(part.begin(), part.end())) + " le16@266=" + std::to_string(part.size()) +
         " le16@268=" + std::to_string(total) + "\n";
}

std::string text_of(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line test " + std::to_string(i) + ". ";
  s.resize(n);
  return s;
}

class MenuEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { make_root(root.path()); }

  // menusim with the session, then the application: it connects to the listening menu.
  void start(const std::string &session) {
    std::ofstream(root / "session.txt") << "connect timeout=20000\n"
                                           "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0\n"
                                           "expect MSG_MC_DPRAM_COMM_CTRL ev=1\n"
                                        << session << "say session done\n";
    menusim = std::make_unique<Program>(std::vector<std::string>{testsupport::build_path("sim/menusim/menusim"),
                                                                 "--session", root / "session.txt"});
    ASSERT_TRUE(menusim->wait_for("LISTENING"));
    app = std::make_unique<ModuleChild>(
        std::vector<ModuleRow>{{IPC_DRV_COMM, [] { drv_comm(); }, [] {
                                  if (init_drv_comm() != 0) exit(1);
                                }},
                               {IPC_MAIN_CTRL, [] { main_ctrl_main(); }},
                               {IPC_EVENT, event_ctrl},
                               {IPC_TRACE_CTRL, [] { trace_message_evaluation(); }},
                               {IPC_QRCODE_CTRL, qrcode_ctrl_message_evaluation}},
        root / "appcore.log");
  }

  // Every frame menusim printed until its session ended.
  std::vector<Frame> frames(int timeout_ms = 30000) {
    EXPECT_TRUE(menusim->wait_for("DONE", timeout_ms)) << app->log();
    std::vector<Frame> out;
    for (const auto &l : menusim->seen()) {
      Frame f;
      if (parse_frame(l, &f)) out.push_back(f);
    }
    return out;
  }

  testsupport::TempRoot root;
  std::unique_ptr<Program> menusim;
  std::unique_ptr<ModuleChild> app;
};

TEST_F(MenuEndToEnd, UsbEventsOverCurrentAndTheHeldThermalStateReachTheMenu) {
  const std::string why = enter_private_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string go = root / "go";
  ASSERT_NO_FATAL_FAILURE(start(
      // The menu asks for memory-stick events (instance 8: USB; event 1, register, kind 9).
      "send MSG_MC_USB_REQ class=13 inst=8 hex=010109\n"
      "wait-file " + go + " timeout=20000\n"
      "send MSG_MC_FULL_CONFIGURATION_SENT class=5 inst=0 ev=7\n"
      "expect MSG_MC_USB_IND class=13 inst=8 hex=02010907815567 timeout=10000\n"
      "expect MSG_MC_USB_IND class=13 inst=8 hex=00020000000000 timeout=10000\n"
      "expect MSG_MC_THERMAL_THROTTLING_IND class=4 hex=03 timeout=10000\n"));

  // The registration makes event poll the ports: port 1 comes first.
  auto port_log = [this] { return testsupport::read_file(root / "var/log/portpins.log"); };
  for (int i = 0; i < 1000 && port_log().find("-q") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port_log().find("-q"), std::string::npos) << app->log();

  const std::string host = "/devices/platform/ehci-platform/usb1";
  const std::string injector = testsupport::build_path("sim/uevent/ueventinject");
  ASSERT_EQ(run_tool({injector, "send", "add", host + "/1-1", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=781/5567/100",
                      "BUSNUM=001", "DEVNUM=002", ";", "send", "add", host + "/1-1/1-1:1.0", "SUBSYSTEM=usb",
                      "DEVTYPE=usb_interface", "INTERFACE=8/6/80", ";", "send", "add",
                      host + "/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda", "SUBSYSTEM=block", "DEVNAME=sda", ";",
                      "send", "change", host + "/1-0:1.0", "SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                      "OVERCURRENT=TRUE", "OCPORT=2"}),
            0);
  // A thermal state before the full configuration, read by event before the menu sends it.
  ASSERT_EQ(run_tool({testsupport::build_path("sim/sdrv/sdrvinject"), "8:new,9=02,10=03"}), 0);
  std::ofstream(go) << "go\n";

  const std::vector<Frame> f = frames();
  size_t full_sent = f.size();
  size_t thermal = f.size();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i].dir == "TX" && f[i].name == "MSG_MC_FULL_CONFIGURATION_SENT") full_sent = i;
    if (f[i].dir == "RX" && f[i].name == "MSG_MC_THERMAL_THROTTLING_IND") thermal = i;
  }
  ASSERT_LT(thermal, f.size());
  EXPECT_GT(thermal, full_sent);
  EXPECT_EQ(menusim->wait_exit(5000), 0) << app->log();
  EXPECT_NE(port_log().find("-Y"), std::string::npos) << port_log();
}

TEST_F(MenuEndToEnd, QrCodeIsMadeAndServedRowByRow) {
  const std::string t = text_of(300);
  std::string s = chunk_words(t.substr(0, 250), 300) + "expect MSG_MC_QR_CODE u8@15=1 u8@16=0\n" +
                  chunk_words(t.substr(250), 300) + "expect MSG_MC_QR_CODE u8@15=1 u8@16=1 u8@17=1 u8@18=231 timeout=10000\n";
  for (unsigned r = 0; r <= 231; ++r) {
    s += "send MSG_MC_QR_CODE class=4 len=4 u8@15=2 u8@17=0 u8@18=" + std::to_string(r) + "\n";
    s += "expect MSG_MC_QR_CODE u8@15=2 u8@16=" + std::string(r < 231 ? "1" : "0") + " u8@18=" + std::to_string(r) + "\n";
  }
  // 851 bytes: three chunks taken, the text refused without an answer; then a good one.
  const std::string big = text_of(851);
  for (size_t off = 0; off < big.size(); off += 250) s += chunk_words(big.substr(off, 250), 851);
  s += chunk_words(text_of(30), 30) + "expect MSG_MC_QR_CODE u8@15=1 u8@16=1 u8@18=231 timeout=10000\n";
  ASSERT_NO_FATAL_FAILURE(start(s));

  std::vector<std::vector<uint8_t>> rows;
  unsigned states = 0;
  for (const Frame &f : frames()) {
    if (f.dir != "RX" || f.name != "MSG_MC_QR_CODE") continue;
    ASSERT_EQ(f.body.size(), 255u);
    if (f.body[0] == 1) ++states;
    if (f.body[0] == 2 && f.body[1] == 1) rows.emplace_back(f.body.begin() + 4, f.body.begin() + 33);
  }
  EXPECT_EQ(menusim->wait_exit(5000), 0) << app->log();
  EXPECT_EQ(states, 2u + 3u + 1u);
  ASSERT_EQ(rows.size(), 231u);

  if (system("command -v zbarimg > /dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  std::string pbm = "P4\n231 231\n";
  for (const auto &r : rows) pbm.append(r.begin(), r.end());
  std::ofstream(root / "menu.pbm", std::ios::binary) << pbm;
  Program z({"zbarimg", "--raw", "-q", "--nodbus", root / "menu.pbm"});
  std::string decoded;
  z.next_line(&decoded, 10000);
  EXPECT_EQ(decoded, t);
}

}  // namespace
}  // namespace menutest
