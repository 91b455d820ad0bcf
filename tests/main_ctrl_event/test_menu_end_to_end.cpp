// The event and QR-code processes seen from the menu: menusim on the mailbox, and appcore running
// the menu side (drv_comm, main_ctrl, trace_ctrl), process 0's timer service, event and
// qrcode_ctrl. Requests go the menu's way in (drv_comm, main_ctrl), answers the
// relay's way out (trace_ctrl, drv_comm).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::hex;
using testsupport::Topology;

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

// The menu side, process 0, event and qrcode_ctrl with menusim playing the session after the
// mailbox handshake.
testsupport::Spec menu_end_to_end(const std::string &session, bool own_network) {
  testsupport::Spec s = {.rows = {"drv_comm", "main_ctrl", "event", "trace_ctrl", "qrcode_ctrl"},
                         .menu = testsupport::kHandshake + session + "say session done\n"};
  s.net.own = own_network;
  return s;
}

// Every frame menusim printed until its session ended; none of its expectations failed.
std::vector<Frame> frames(Topology &t) {
  EXPECT_TRUE(t.menu().wait_line("SAY session done", 30000));
  return t.menu().frames();
}

TEST(MenuEndToEnd, UsbEventsOverCurrentAndTheHeldThermalStateReachTheMenu) {
  Topology t(menu_end_to_end(
      // The menu asks for memory-stick events (instance 8: USB; event 1, register, kind 9).
      "send MSG_MC_USB_REQ class=13 inst=8 hex=010109\n"
      "wait-file {root}/go timeout=20000\n"
      "send MSG_MC_FULL_CONFIGURATION_SENT class=5 inst=0 ev=7\n"
      "expect MSG_MC_USB_IND class=13 inst=8 hex=02010907815567 timeout=10000\n"
      "expect MSG_MC_USB_IND class=13 inst=8 hex=00020000000000 timeout=10000\n"
      "expect MSG_MC_THERMAL_THROTTLING_IND class=4 hex=03 timeout=10000\n",
      true));
  if (!t.ok()) return;

  // The registration makes event poll the ports: port 1 comes first.
  auto port_log = [&] { return testsupport::read_file(t.path("var/log/portpins.log")); };
  ASSERT_TRUE(t.wait_until([&] { return port_log().find("-q") != std::string::npos; }));

  const std::string host = "/devices/platform/ehci-platform/usb1";
  ASSERT_EQ(t.run({"ueventinject", "send", "add", host + "/1-1", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
                   "PRODUCT=781/5567/100", "BUSNUM=001", "DEVNUM=002", ";", "send", "add", host + "/1-1/1-1:1.0",
                   "SUBSYSTEM=usb", "DEVTYPE=usb_interface", "INTERFACE=8/6/80", ";", "send", "add",
                   host + "/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda", "SUBSYSTEM=block", "DEVNAME=sda", ";",
                   "send", "change", host + "/1-0:1.0", "SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                   "OVERCURRENT=TRUE", "OCPORT=2"})
                .status,
            0);
  // A thermal state before the full configuration, read by event before the menu sends it.
  ASSERT_EQ(t.run({"sdrvinject", "8:new,9=02,10=03"}).status, 0);
  t.write("go", "go\n");

  const std::vector<Frame> f = frames(t);
  size_t full_sent = f.size();
  size_t thermal = f.size();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i].dir == "TX" && f[i].name == "MSG_MC_FULL_CONFIGURATION_SENT") full_sent = i;
    if (f[i].dir == "RX" && f[i].name == "MSG_MC_THERMAL_THROTTLING_IND") thermal = i;
  }
  ASSERT_LT(thermal, f.size());
  EXPECT_GT(thermal, full_sent);
  EXPECT_NE(port_log().find("-Y"), std::string::npos) << port_log();
}

TEST(MenuEndToEnd, QrCodeIsMadeAndServedRowByRow) {
  const std::string text = text_of(300);
  std::string s = chunk_words(text.substr(0, 250), 300) + "expect MSG_MC_QR_CODE u8@15=1 u8@16=0\n" +
                  chunk_words(text.substr(250), 300) + "expect MSG_MC_QR_CODE u8@15=1 u8@16=1 u8@17=1 u8@18=231 timeout=10000\n";
  for (unsigned r = 0; r <= 231; ++r) {
    s += "send MSG_MC_QR_CODE class=4 len=4 u8@15=2 u8@17=0 u8@18=" + std::to_string(r) + "\n";
    s += "expect MSG_MC_QR_CODE u8@15=2 u8@16=" + std::string(r < 231 ? "1" : "0") + " u8@18=" + std::to_string(r) + "\n";
  }
  // 851 bytes: three chunks taken, the text refused without an answer; then a good one.
  const std::string big = text_of(851);
  for (size_t off = 0; off < big.size(); off += 250) s += chunk_words(big.substr(off, 250), 851);
  s += chunk_words(text_of(30), 30) + "expect MSG_MC_QR_CODE u8@15=1 u8@16=1 u8@18=231 timeout=10000\n";
  Topology t(menu_end_to_end(s, false));
  if (!t.ok()) return;

  std::vector<std::vector<uint8_t>> rows;
  unsigned states = 0;
  for (const Frame &f : frames(t)) {
    if (f.dir != "RX" || f.name != "MSG_MC_QR_CODE") continue;
    ASSERT_EQ(f.body.size(), 255u);
    if (f.body[0] == 1) ++states;
    if (f.body[0] == 2 && f.body[1] == 1) rows.emplace_back(f.body.begin() + 4, f.body.begin() + 33);
  }
  EXPECT_EQ(states, 2u + 3u + 1u);
  ASSERT_EQ(rows.size(), 231u);

  if (system("command -v zbarimg > /dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  std::string pbm = "P4\n231 231\n";
  for (const auto &r : rows) pbm.append(r.begin(), r.end());
  t.write("menu.pbm", pbm);
  std::string decoded = t.run({"zbarimg", "--raw", "-q", "--nodbus", t.path("menu.pbm")}).out;
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, text);
}

}  // namespace
