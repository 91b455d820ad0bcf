// The plugged-device controllers driven as the HAL instances drive them, below the instances: hal_ctrl's
// row runs the board's records with their real operation tables and hands each line message to the
// controller of its line, and every MSG_CE_HW_COMMON to the controller of its receiver word, as the
// instances and hal_ctrl's dispatcher do. hwstub plays each controller's program in its own row;
// kpeer plays pl_ctrl and the event process; the test sends what pl_ctrl and the programs send.
// The FPGA controller is not built here: in the optical-meter run its record relays the steps to its
// program (hwstub as fpga_k710_ctrl) and returns the answers, as that controller does; otherwise it
// hands what reaches it to an observer row.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "kerdosem/source/messages.h"
#include "support/in_process.h"
#include "support/topology.h"

using Received = testsupport::Msg;
using testsupport::HwMsg;

namespace {

constexpr uint8_t OBSERVER = IPC_EXT_ZM_CLIENT;
constexpr uint8_t HARNESS_TERM = 1, HARNESS_STOP = 2, HARNESS_START = 3;  // MSG_CC_HAL_COMMON from the test

// One controller under test.
struct Member {
  const char *record;
  const char *program;
  uint8_t procid;
  uint8_t line;
  uint16_t req, ind, req_body;
  uint8_t closed_type;
  std::vector<std::pair<uint32_t, uint8_t>> registrations;  // USB kind, instance
};

const Member WLAN{"tWlan", "wlan_ctrl", 60, 7, MSG_CE_PL_WLAN_REQ, MSG_CE_PL_WLAN_IND, 200, 2, {{4, 7}}};
const Member USB_ETH{"tUsbEth", "usb_eth_ctrl", 61, 15, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 104, 2, {{3, 15}}};
const Member MOBILE_RADIO{"tUsbMobileRadio", "usb_mobile_radio_ctrl", 69, 16, MSG_CE_PL_MOBILE_RADIO_REQ,
                          MSG_CE_PL_MOBILE_RADIO_IND, 75, 2, {{6, 16}}};
const Member OPM_USB{"tOpmUsb", "opm_ctrl", 63, 17, MSG_CE_PL_OPM_REQ, MSG_CE_PL_OPM_IND, 3, 1, {{7, 17}}};
const Member RAVELL{"tRavell", "sp_ctrl", 66, 18, MSG_CE_PL_RAVELL_REQ, MSG_CE_PL_RAVELL_IND, 2, 1, {{8, 18}}};
const Member OPM_SFP1{"tOpmSfp1", "opm_ctrl", 64, 11, MSG_CE_PL_OPM_REQ, MSG_CE_PL_OPM_IND, 3, 1, {{11, 11}, {12, 11}}};

// Chosen by the test before hal_ctrl's row is forked.
std::vector<const Member *> g_members;
bool g_fpga_program = false;

void copy_to_observer(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (__snd_msg(OBSERVER, msg, 1) < 0) release_msg(msg);
}

void fpga_relay(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if ((*msg)->tCtrl.eSender == IPC_FPGA_K710) {
    hw_common_forward_indication_to_action_required_process(msg);
    return;
  }
  if (__snd_msg(IPC_FPGA_K710, msg, 1) < 0) release_msg(msg);
}

void eval(HW_CTRL_TYPE *r, LX_MSG_TYPE **m) {
  if (r != nullptr && r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, m);
}

void hal_below_instances() {
  hw_init_dep_methods(ptHalHwDepMethods);
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  hw_board_record_by_name("tFpga")->tFuncs.fpMsgEval = g_fpga_program ? fpga_relay : copy_to_observer;
  std::map<uint8_t, HW_CTRL_TYPE *> by_line;
  for (const Member *m : g_members) {
    HW_CTRL_TYPE *r = hw_board_record_by_name(m->record);
    r->bInstTypeId = HW_INST_PL;
    r->bInstId = m->line;
    r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
    by_line[m->line] = r;
  }
  by_line[29] = by_line.count(7) != 0 ? by_line[7] : nullptr;  // wlan_int runs on tWlan as well
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_HAL_CTRL, 0);
    const uint8_t *b = msg_bytes(m);
    switch (msg_type(m)) {
      case MSG_CE_HW_COMMON: eval(hw_get_hw_ctrl(get_be32(&b[HW_MSG_RECEIVER])), &m); break;
      case MSG_CE_HAL_COMMON: break;  // a program reports itself ready
      case MSG_CC_HAL_COMMON: {
        HW_CTRL_TYPE *r = by_line[m->tCtrl.ePhysicLineId];
        if (r == nullptr) break;
        if (b[15] == HARNESS_TERM) r->tFuncs.fpTerm(r);
        if (b[15] == HARNESS_STOP) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
        if (b[15] == HARNESS_START) r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
        break;
      }
      default: eval(by_line[m->tCtrl.ePhysicLineId], &m); break;
    }
    release_msg(&m);
  }
}

class UsbDevControllers : public ::testing::Test {
 protected:
  // The controllers of the members in hal_ctrl's row and their programs; a scenario for the programs.
  void run(const std::vector<const Member *> &members, const std::string &script = "", bool fpga = false) {
    g_members = members;
    g_fpga_program = fpga;
    app = std::make_unique<testsupport::Topology>(
        testsupport::Spec{.rows = {"hal_ctrl"},
                          .kpeers = {"pl_ctrl", "event", get_proc_name(OBSERVER)},
                          .in_process = testsupport::own_table({{IPC_HAL_CTRL, hal_below_instances}})});
    if (!app->ok()) return;
    if (!script.empty()) app->write("script", script);
    for (const Member *m : members) start_program(m->program, m->procid, m->line, script);
    if (fpga) start_program("fpga_k710_ctrl", IPC_FPGA_K710, PL_TYPE_NONE, "");
  }
  // hwstub as a member's program, under the program's name; every program logs into the
  // topology's hw.log.
  void start_program(const std::string &name, uint8_t procid, uint8_t line, const std::string &script) {
    const std::string path = app->path(name);
    ASSERT_EQ(symlink(testsupport::build_path("sim/hwstub/hwstub").c_str(), path.c_str()), 0);
    std::vector<std::string> argv = {path};
    if (line != PL_TYPE_NONE) argv.push_back("--pltypeid=" + std::to_string(line));
    argv.push_back("--procid=" + std::to_string(procid));
    argv.push_back("--log=" + app->path("hw.log"));
    if (!script.empty()) argv.push_back("--script=" + app->path("script"));
    programs[procid] = app->start(name, argv);
    ASSERT_TRUE(app->wait_until([&] {
      for (const HwMsg &m : app->hw_messages()) {
        if (!m.rx && m.queue == procid && m.msg.type() == MSG_CE_HAL_COMMON) return true;
      }
      return false;
    })) << name;
  }

  // What a program received.
  std::vector<Received> program_rx(uint8_t procid) const {
    std::vector<Received> out;
    for (const HwMsg &m : app->hw_messages()) {
      if (m.rx && m.queue == procid) out.push_back(m.msg);
    }
    return out;
  }
  bool program_got(uint8_t procid, uint16_t type, uint8_t event, int timeout_ms = 3000) const {
    return app->wait_until(
        [&] {
          for (const auto &m : program_rx(procid)) {
            if (m.type() == type && m.event() == event) return true;
          }
          return false;
        },
        timeout_ms);
  }

  void inject(uint8_t from, uint8_t dest, LX_MSG_TYPE *m) { app->send(get_proc_name(from), get_proc_name(dest), m); }
  // pl_ctrl's line request (byte 16 of an open: the hardware basis for the optical meter).
  void request(const Member &mb, uint8_t event_, uint8_t line = 0xFF, uint8_t byte16 = 0) {
    LX_MSG_TYPE *m = create_msg(mb.req, mb.req_body);
    m->tCtrl.bMsgTypeId = 0;
    m->tCtrl.ePhysicLineId = line == 0xFF ? mb.line : line;
    m->abBody[0] = event_;
    if (mb.req_body > 1) m->abBody[1] = byte16;
    inject(IPC_PL_CTRL, IPC_HAL_CTRL, m);
  }
  // An indication of the member's program, sent by the test in the program's place.
  void indication(const Member &mb, uint8_t type) {
    LX_MSG_TYPE *m = create_msg(mb.ind, 21);
    m->tCtrl.bMsgTypeId = 0;
    m->tCtrl.ePhysicLineId = mb.line;
    m->abBody[0] = type;
    inject(mb.procid, IPC_HAL_CTRL, m);
  }
  void harness(const Member &mb, uint8_t what) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_HAL_COMMON, 1);
    m->tCtrl.ePhysicLineId = mb.line;
    m->abBody[0] = what;
    inject(IPC_MAIN_CTRL, IPC_HAL_CTRL, m);
  }

  // The next registration at the event process, checked against the member's kind and instance.
  void expect_registration(const Member &mb, uint8_t flag, size_t which = 0) {
    Received r;
    ASSERT_TRUE(app->peer("event").expect_next([](const Received &m) { return m.type() == MSG_CC_REG_FOR_USB_DEV_EVENTS; }, &r))
        << mb.record << " flag " << int(flag);
    EXPECT_EQ(r.at(4), 0) << "class of a physical line";
    EXPECT_EQ(r.at(5), mb.registrations[which].second) << "instance";
    EXPECT_EQ(r.at(15), flag);
    EXPECT_EQ(r.at(16), 2) << "both ports";
    EXPECT_EQ(r.be32(17), mb.registrations[which].first) << "kind";
    EXPECT_EQ(r.at(21), mb.procid) << "the program is told";
  }
  testing::AssertionResult no_registration(int ms = 300) {
    return app->peer("event").quiet([](const Received &m) { return m.type() == MSG_CC_REG_FOR_USB_DEV_EVENTS; }, ms);
  }
  // The next indication of a type at pl_ctrl.
  Received at_pl(const Member &mb, uint8_t type) {
    Received r;
    EXPECT_TRUE(app->peer("pl_ctrl").expect_next([&](const Received &m) { return m.type() == mb.ind && m.at(15) == type; }, &r))
        << mb.record << " type " << int(type);
    return r;
  }

  // Open, close, terminate and stop one controller with its program.
  void open_and_close(const Member &mb, uint8_t hw_basis) {
    SCOPED_TRACE(mb.record);
    request(mb, 0, 0xFF, hw_basis);
    for (size_t i = 0; i < mb.registrations.size(); ++i) expect_registration(mb, 1, i);
    EXPECT_TRUE(program_got(mb.procid, mb.req, 0));
    Received ready = at_pl(mb, 0);
    EXPECT_EQ(ready.at(11), mb.line);
    request(mb, 1);
    for (size_t i = 0; i < mb.registrations.size(); ++i) expect_registration(mb, 0, i);
    EXPECT_TRUE(program_got(mb.procid, mb.req, 1));
    at_pl(mb, mb.closed_type);
    // pl_ctrl heard the port ready before the close answer, and the requests never came back to it.
    int ready_at = -1, closed_at = -1, i = 0;
    for (const Received &r : app->peer("pl_ctrl").received()) {
      if (r.type() == mb.ind && r.at(15) == 0 && ready_at < 0) ready_at = i;
      if (r.type() == mb.ind && r.at(15) == mb.closed_type && r.at(11) == mb.line) closed_at = i;
      EXPECT_NE(r.type(), mb.req);
      ++i;
    }
    EXPECT_LT(ready_at, closed_at);
    // The terminate request ends the program.
    harness(mb, HARNESS_TERM);
    const int status = app->wait_end(programs[mb.procid], 3000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(program_got(mb.procid, mb.req, 2));
    harness(mb, HARNESS_STOP);
    EXPECT_TRUE(no_registration()) << "nothing left to unregister";
  }

  std::unique_ptr<testsupport::Topology> app;
  std::map<uint8_t, pid_t> programs;
};

TEST_F(UsbDevControllers, OpenAndCloseWithUsbRegistration) {
  run({&WLAN, &USB_ETH, &MOBILE_RADIO, &OPM_USB, &RAVELL});
  if (!app->ok()) return;
  for (const Member *mb : {&WLAN, &USB_ETH, &MOBILE_RADIO, &OPM_USB, &RAVELL}) open_and_close(*mb, 0);
  EXPECT_EQ(app->log().find("unknown"), std::string::npos);
}

// The meter in an SFP cage registers only with the hardware basis, for two kinds; its lists run the
// FPGA's steps around the open and the close.
TEST_F(UsbDevControllers, OpticalMeterInAnSfpCage) {
  run({&OPM_SFP1}, "", true);
  if (!app->ok()) return;
  request(OPM_SFP1, 0, 0xFF, 0);
  at_pl(OPM_SFP1, 0);
  request(OPM_SFP1, 1);
  at_pl(OPM_SFP1, 1);
  EXPECT_TRUE(no_registration()) << "without the hardware basis";
  open_and_close(OPM_SFP1, 1);
  std::vector<int> fpga_events;
  for (const auto &m : program_rx(IPC_FPGA_K710)) {
    if (m.type() == MSG_CE_HW_COMMON) fpga_events.push_back(m.event());
  }
  EXPECT_EQ(fpga_events, (std::vector<int>{0, 4, 6, 2, 0, 4, 6, 2}));

  // Stopped again while registered: both kinds are unregistered for its line.
  harness(OPM_SFP1, HARNESS_START);
  request(OPM_SFP1, 0, 0xFF, 1);
  expect_registration(OPM_SFP1, 1, 0);
  expect_registration(OPM_SFP1, 1, 1);
  harness(OPM_SFP1, HARNESS_STOP);
  expect_registration(OPM_SFP1, 0, 0);
  expect_registration(OPM_SFP1, 0, 1);
}

// WLAN registers only for the line wlan; after a close it registers again on the next open; a stop
// while registered unregisters.
TEST_F(UsbDevControllers, WlanRegistersForItsOwnLineAndStopEndsTheRegistration) {
  run({&WLAN});
  if (!app->ok()) return;
  request(WLAN, 0, 29);
  at_pl(WLAN, 0);
  EXPECT_TRUE(program_got(WLAN.procid, MSG_CE_PL_WLAN_REQ, 0));
  request(WLAN, 1, 29);
  at_pl(WLAN, 2);
  EXPECT_TRUE(no_registration()) << "wlan_int: no USB device";
  for (int round = 0; round < 2; ++round) {
    request(WLAN, 0);
    expect_registration(WLAN, 1);
    at_pl(WLAN, 0);
    if (round == 0) {
      request(WLAN, 1);
      expect_registration(WLAN, 0);
      at_pl(WLAN, 2);
    }
  }
  harness(WLAN, HARNESS_STOP);
  expect_registration(WLAN, 0);
}

// What reaches a controller while the line opens: a close is dropped (pl_ctrl gets no answer), a
// further open goes to the WLAN program, the WLAN program's scan reports are dropped silently, other
// early indications are logged, or passed on by the ravell controller. USB Ethernet's device going
// away reaches pl_ctrl as its device status.
TEST_F(UsbDevControllers, WhileOpeningAndAfterwards) {
  run({&WLAN, &USB_ETH, &MOBILE_RADIO, &RAVELL},
      "prog=wlan_ctrl on=MSG_CE_PL_WLAN_REQ/0 drop\n"
      "prog=usb_eth_ctrl on=MSG_CE_PL_ETH_REQ/0 drop\n"
      "prog=usb_mobile_radio_ctrl on=MSG_CE_PL_MOBILE_RADIO_REQ/0 drop\n"
      "prog=sp_ctrl on=MSG_CE_PL_RAVELL_REQ/0 drop\n");
  if (!app->ok()) return;
  const struct {
    const Member *mb;
    const char *close_log;  // what the close while opening logs
    uint8_t early;          // an indication before the port is ready
    const char *early_log;  // nullptr: passed to pl_ctrl, "": dropped silently
    bool reopen;            // a further open goes to the program
  } cases[] = {{&WLAN, "unknown event<1>", 9, "", true},
               {&USB_ETH, "unknown msg type<185>", 3, "unknown eEvent<3>", false},
               {&MOBILE_RADIO, "unknown msg type<207>", 7, "unknown eEvent<7>", false},
               {&RAVELL, "unknown msg type<240>", 2, nullptr, false}};
  for (const auto &c : cases) {
    const Member &mb = *c.mb;
    SCOPED_TRACE(mb.record);
    request(mb, 0);
    ASSERT_TRUE(program_got(mb.procid, mb.req, 0));
    request(mb, 1);
    EXPECT_TRUE(app->wait_log(c.close_log));
    request(mb, 0);
    size_t opens = 0;
    EXPECT_TRUE(app->wait_until(
        [&] {
          opens = 0;
          for (const auto &m : program_rx(mb.procid)) opens += m.type() == mb.req && m.event() == 0 ? 1 : 0;
          return opens == (c.reopen ? 2u : 1u) && (c.reopen || app->log().find("unknown msg type<" + std::to_string(mb.req) + ">") != std::string::npos);
        },
        3000))
        << opens;
    indication(mb, c.early);
    if (c.early_log == nullptr) {
      at_pl(mb, c.early);
    } else if (c.early_log[0] != '\0') {
      EXPECT_TRUE(app->wait_log(c.early_log));
    }
    indication(mb, 0);
    at_pl(mb, 0);
    for (const Received &r : app->peer("pl_ctrl").received()) {
      EXPECT_FALSE(r.type() == mb.ind && r.at(15) == mb.closed_type) << "the dropped close got an answer";
      if (c.early_log != nullptr) {
        EXPECT_FALSE(r.type() == mb.ind && r.at(15) == c.early);
      }
    }
  }
  // No program got the close.
  for (const auto &c : cases) {
    for (const auto &m : program_rx(c.mb->procid)) EXPECT_FALSE(m.type() == c.mb->req && m.event() == 1);
  }

  // The event process tells usb_eth_ctrl that its device is gone.
  LX_MSG_TYPE *gone = create_msg(MSG_CC_EVENT_INFO, 42);
  gone->tCtrl.bMsgTypeId = 0;
  gone->tCtrl.bInstId = 15;
  gone->tCtrl.ePhysicLineId = 15;
  gone->abBody[0] = 0;  // USB event
  gone->abBody[1] = 0;  // gone
  put_be32(&gone->abBody[2], 3);
  inject(IPC_EVENT, USB_ETH.procid, gone);
  Received status = at_pl(USB_ETH, 3);
  EXPECT_EQ(status.at(16), 0) << "device removed";
}

// While idle, steps of other controllers' lists pass to the program and its answers back (WLAN, USB
// Ethernet, mobile radio); the meter and ravell controllers log them.
TEST_F(UsbDevControllers, IdleRelayOfListSteps) {
  run({&WLAN, &USB_ETH, &MOBILE_RADIO, &OPM_USB, &RAVELL});
  if (!app->ok()) return;
  const struct {
    const Member *mb;
    bool relays;
    const char *log;
  } cases[] = {{&WLAN, true, nullptr},
               {&USB_ETH, true, nullptr},
               {&MOBILE_RADIO, true, nullptr},
               {&OPM_USB, false, "HW_OPM"},
               {&RAVELL, false, "HW_RAVELL"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mb->record);
    for (uint8_t ev : {16, 18}) {
      // A step of the FPGA's list (sender word 52) to this controller.
      LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
      m->tCtrl.bMsgTypeId = 0;
      msg_bytes(m)[HW_MSG_EVENT] = ev;
      put_be32(&msg_bytes(m)[HW_MSG_SENDER], IPC_FPGA_K710);
      put_be32(&msg_bytes(m)[HW_MSG_RECEIVER], c.mb->procid);
      msg_bytes(m)[HW_MSG_LIST_ID] = 3;
      inject(IPC_FPGA_K710, IPC_HAL_CTRL, m);
      if (!c.relays) continue;
      Received a;
      ASSERT_TRUE(app->peer(get_proc_name(OBSERVER)).expect_next([](const Received &r) { return r.type() == MSG_CE_HW_COMMON; }, &a));
      EXPECT_EQ(a.at(15), ev + 1) << "the program's answer";
      EXPECT_EQ(a.be32(16), c.mb->procid) << "words swapped back";
      EXPECT_EQ(a.be32(20), IPC_FPGA_K710);
      EXPECT_EQ(a.at(26), 3);
    }
    if (!c.relays) {
      EXPECT_TRUE(app->wait_log(std::string(c.log)));
      EXPECT_TRUE(app->wait_log("unknown wMsgType <198>"));
      EXPECT_TRUE(program_rx(c.mb->procid).empty() || program_rx(c.mb->procid).back().type() != MSG_CE_HW_COMMON);
    }
  }
  LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
  msg_bytes(m)[HW_MSG_EVENT] = 20;
  put_be32(&msg_bytes(m)[HW_MSG_RECEIVER], WLAN.procid);
  inject(IPC_FPGA_K710, IPC_HAL_CTRL, m);
  EXPECT_TRUE(app->wait_log("unknown event <20> in MSG_CE_HW_COMMON"));
}

}  // namespace
