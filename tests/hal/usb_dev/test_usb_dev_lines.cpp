// The plugged-device lines as the device runs them: the real appcore, hal_ctrl starting each line's
// program (hwstub under the program's name) through its HAL instance, kpeer as pl_ctrl, as the event
// process and as trace_ctrl (the way to the menu, whose module-power answer the test gives as
// main_ctrl passes it on).
//
// These need hal_ctrl's HAL instances; a build without them says so when a line is activated, and
// the tests skip.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "support/topology.h"

using Received = testsupport::Msg;

namespace {

struct Line {
  uint8_t line;
  uint8_t ipc;  // the controller's queue, reported with the activation
  const char *program_row;
  uint16_t req, ind, req_body;
  uint8_t closed_type;
  uint32_t kind;  // USB device kind registered for the program
};

const Line LINES[] = {
    {7, 60, "wlan_ctrl", MSG_CE_PL_WLAN_REQ, MSG_CE_PL_WLAN_IND, 200, 2, 4},
    {15, 61, "usb_eth_ctrl", MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 104, 2, 3},
    {16, 69, "usb_mobile_radio_ctrl", MSG_CE_PL_MOBILE_RADIO_REQ, MSG_CE_PL_MOBILE_RADIO_IND, 75, 2, 6},
    {17, 63, "opm_ctrl", MSG_CE_PL_OPM_REQ, MSG_CE_PL_OPM_IND, 3, 1, 7},
    {18, 66, "sp_ctrl", MSG_CE_PL_RAVELL_REQ, MSG_CE_PL_RAVELL_IND, 2, 1, 8},
};
const Line &USB_ETH_LINE = LINES[1];

class UsbDevLines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app.ok()) return;
    send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG", {"class=5", "len=185"});
    send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
    ASSERT_TRUE(trace().expect([](const Received &r) { return r.type() == MSG_MC_FULL_CONFIGURATION_SET; }));
  }

  void send(const std::string &from, const std::string &to, const std::string &type,
            const std::vector<std::string> &words) {
    app.send(from, to, type, words);
  }
  void line_common(const Line &l, uint8_t event_) {
    const std::string n = std::to_string(l.line);
    send("pl_ctrl", "hal_ctrl", "MSG_CC_COMMON", {"class=0", "inst=" + n, "pl=" + n, "len=1986", "ev=" + std::to_string(event_)});
  }
  void request(const Line &l, uint8_t event_) {
    send("pl_ctrl", "hal_ctrl", msg_name(l.req),
         {"class=0", "pl=" + std::to_string(l.line), "len=" + std::to_string(l.req_body), "ev=" + std::to_string(event_)});
  }
  // The module-power handshake of an instance, answered as the menu does through main_ctrl.
  void power(const Line &l, uint8_t on) {
    Received r;
    ASSERT_TRUE(trace().expect([&](const Received &m) { return m.type() == MSG_MC_XMD_POWER_REQ && m.at(19) == l.line; }, &r));
    EXPECT_EQ(r.at(16), on);
    send("main_ctrl", "hal_ctrl", "MSG_MC_XMD_POWER_CONF",
         {"class=4", "len=5", "u8@15=" + std::to_string(r.at(15)), "u8@16=" + std::to_string(on), "u8@17=14",
          "u8@18=0", "u8@19=" + std::to_string(l.line)});
  }
  // Activation of the line's instance; false (the test skips) in a build without HAL instances.
  bool activate(const Line &l) {
    line_common(l, 7);
    const auto power_asked = [&] {
      for (const Received &m : trace().received()) {
        if (m.type() == MSG_MC_XMD_POWER_REQ && m.at(19) == l.line) return true;
      }
      return false;
    };
    if (!app.wait_until(power_asked)) return false;
    power(l, 1);
    Received r;
    EXPECT_TRUE(pl().expect([&](const Received &m) { return m.type() == MSG_CC_COMMON && m.at(15) == 8 && m.at(11) == l.line; },
                            &r));
    EXPECT_EQ(r.be32(1970), l.ipc) << "the line's controller";
    return true;
  }
  void deactivate(const Line &l) {
    line_common(l, 9);
    power(l, 0);
    EXPECT_TRUE(pl().expect([&](const Received &m) { return m.type() == MSG_CC_COMMON && m.at(15) == 10 && m.at(11) == l.line; }));
  }
  void expect_registration(const Line &l, uint8_t flag) {
    Received r;
    ASSERT_TRUE(app.peer("event").expect([](const Received &m) { return m.type() == MSG_CC_REG_FOR_USB_DEV_EVENTS; }, &r))
        << l.line << " flag " << int(flag);
    EXPECT_EQ(r.at(4), 0);
    EXPECT_EQ(r.at(5), l.line) << "instance";
    EXPECT_EQ(r.at(15), flag);
    EXPECT_EQ(r.at(16), 2);
    EXPECT_EQ(r.be32(17), l.kind);
    EXPECT_EQ(r.at(21), l.ipc);
  }
  Received at_pl(const Line &l, uint8_t type) {
    Received r;
    EXPECT_TRUE(pl().expect([&](const Received &m) { return m.type() == l.ind && m.at(15) == type; }, &r));
    return r;
  }
  testsupport::Peer &pl() { return app.peer("pl_ctrl"); }
  testsupport::Peer &trace() { return app.peer("trace_ctrl"); }

  // The USB-Ethernet program holds its first open back until the test answers in its place.
  testsupport::Topology app{{.rows = testsupport::kAllRows,
                             .kpeers = {"pl_ctrl", "event", "trace_ctrl"},
                             .hwstub = "prog=usb_eth_ctrl on=MSG_CE_PL_ETH_REQ/0 drop\n"}};
};

TEST_F(UsbDevLines, OpenAndCloseEachLineWithItsProgram) {
  if (!app.ok()) return;
  for (const Line &l : LINES) {
    SCOPED_TRACE("line " + std::to_string(l.line));
    ASSERT_TRUE(activate(l));
    request(l, 0);
    expect_registration(l, 1);
    if (&l == &USB_ETH_LINE) {
      // A close while the line opens is dropped; the open then completes as the program answers.
      request(l, 1);
      EXPECT_TRUE(app.wait_log("unknown msg type<185>"));
      send(l.program_row, "hal_ctrl", "MSG_CE_PL_ETH_IND", {"class=0", "pl=15", "len=21", "ev=0"});
    }
    at_pl(l, 0);
    if (&l == &USB_ETH_LINE) {
      // The event process reports the adapter gone to the program; pl_ctrl hears the device status.
      send("event", l.program_row, "MSG_CC_EVENT_INFO",
           {"class=0", "inst=15", "pl=15", "len=42", "ev=0", "u8@16=0", "be32@17=3"});
      EXPECT_EQ(at_pl(l, 3).at(16), 0);
    }
    request(l, 1);
    expect_registration(l, 0);
    at_pl(l, l.closed_type);
    int ready_at = -1, closed_at = -1, i = 0;
    for (const Received &r : pl().received()) {
      if (r.type() == l.ind && r.at(15) == 0 && ready_at < 0) ready_at = i;
      if (r.type() == l.ind && r.at(15) == l.closed_type) closed_at = i;
      ++i;
    }
    EXPECT_GE(ready_at, 0);
    EXPECT_LT(ready_at, closed_at) << "port ready before any close answer";
    deactivate(l);
  }
}

}  // namespace
