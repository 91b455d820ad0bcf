// The controllers the board binds to no record, each on a record made from the unbound table and
// driven below the HAL instances as they drive a line's controller: hal_ctrl's row hands each line
// message to the controller bound to its line and every MSG_CE_HW_COMMON to the controller of its
// receiver word. hwstub plays the programs, kpeer plays pl_ctrl, the event process, test_ctrl and
// trace_ctrl; the test sends what pl_ctrl, a minor MVL stack and a requesting controller send.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/board/hw_unbound.h"
#include "hal/framework/hw_common.h"
#include "hal/process/hal_ctrl.h"
#include "kerdosem/source/messages.h"
#include "support/in_process.h"
#include "support/topology.h"

using Received = testsupport::Msg;
using testsupport::HwMsg;

namespace {

// The queue of each controller's record (rows no board record uses), and a requesting controller
// whose messages the observer row sees.
const std::map<std::string, uint8_t> QUEUE = {
    {"bluetooth", IPC_ETH_0},       {"opm_major_mvl", IPC_ETH_1}, {"xdsl_major_mvl", IPC_MARV_ETH_CTRL},
    {"shdsl_major_mvl", IPC_LTQG_CTRL}, {"xdsl_dummy", IPC_GPON},  {"intern_eth", IPC_QDX},
    {"eth_com", IPC_STREAM_AN_R},   {"eth_cpu", IPC_PKT_GEN_CTRL}, {"tg_loop", IPC_WKB_CTRL},
    {"ppacmd", IPC_OOKLA_CTRL},     {"if_stat_only", IPC_EXT_VOIP}, {"stats_major", IPC_EXT_VOIP_SERVER},
    {"eth_major_mvl", IPC_ATM_OAM}, {"eth_sfp_major_mvl", IPC_ETH_EXT_2}, {"eth_sfp_minor_mvl", IPC_ETH_OAM_L2},
    {"gpon_sfp_major_mvl", IPC_CGI_APPL}, {"ghn_sfp_major_mvl", IPC_EXT_IP_TV},
    {"equipment_sfp_minor_mvl", IPC_EXT_PC_CLIENT}, {"opcb_xpon_major_mvl", IPC_EXT_TQ_LB_CLIENT},
};
constexpr uint8_t REQUESTER = IPC_EXT_ZM_CLIENT;  // a controller asking the relays; its row observes
constexpr uint8_t REQUESTER_PORT = 2;
constexpr uint16_t REQUESTER_VLAN = 6;
constexpr uint8_t HARNESS_TERM = 1, HARNESS_STOP = 2, HARNESS_START = 3, HARNESS_BIND = 4;  // MSG_CC_HAL_COMMON
constexpr uint8_t MINOR_STACK = 16;  // class of the minor MVL stack's messages

HW_CTRL_TYPE g_records[HW_NOF_UNBOUND_CONTROLLERS];
HW_CTRL_TYPE g_requester;

void copy_to_requester_row(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (__snd_msg(REQUESTER, msg, 1) < 0) release_msg(msg);
}

void eval(HW_CTRL_TYPE *r, LX_MSG_TYPE **m) {
  if (r != nullptr && r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, m);
}

// hal_ctrl's row: every unbound controller on its record, started, and routed; line messages go to
// the controller the test bound to the line.
void hal_with_unbound_controllers() {
  HW_CTRL_ROUTE_TABLE &route = hw_route_table();
  for (size_t i = 0; i < HW_NOF_UNBOUND_CONTROLLERS; ++i) {
    const HW_UNBOUND_CONTROLLER_TYPE &c = HW_UNBOUND_CONTROLLERS[i];
    HW_CTRL_TYPE *r = &g_records[i];
    hw_unbound_record(r, c, QUEUE.at(c.pcName));
    r->bInstTypeId = HW_INST_PL;
    r->bInstId = c.bLine;
    hw_common_hwctrl_route_add(r, route);
    if (r->tFuncs.fpStart != nullptr) r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
  }
  g_requester = HW_CTRL_TYPE{};
  snprintf(g_requester.caName, sizeof g_requester.caName, "tRequester");
  g_requester.eIpcId = REQUESTER;
  snprintf(g_requester.tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "requester");  // a routed record names a program
  g_requester.tHwAttr.bSwitchPort = REQUESTER_PORT;
  g_requester.tHwAttr.wVlanId = REQUESTER_VLAN;
  g_requester.tFuncs.fpMsgEval = copy_to_requester_row;
  hw_common_hwctrl_route_add(&g_requester, route);
  std::map<uint8_t, HW_CTRL_TYPE *> by_line;
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_HAL_CTRL, 0);
    const uint8_t *b = msg_bytes(m);
    switch (msg_type(m)) {
      case MSG_CE_HW_COMMON: eval(hw_get_hw_ctrl(get_be32(&b[HW_MSG_RECEIVER])), &m); break;
      case MSG_CE_HAL_COMMON: break;  // a program reports itself ready
      case MSG_CC_HAL_COMMON: {
        HW_CTRL_TYPE *r = hw_get_hw_ctrl(b[16]);
        if (r == nullptr) break;
        if (b[15] == HARNESS_TERM) r->tFuncs.fpTerm(r);
        if (b[15] == HARNESS_STOP) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
        if (b[15] == HARNESS_START) r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
        if (b[15] == HARNESS_BIND) {
          by_line[b[17]] = r;
          r->bInstId = b[17];
        }
        break;
      }
      case MSG_CE_IF_STATISTIC_REQ: {
        HW_CTRL_TYPE *r = by_line[m->tCtrl.ePhysicLineId];
        if (r != nullptr && r->tFuncs.fpIfStat != nullptr) {
          LX_MSG_TYPE *answer = r->tFuncs.fpIfStat(r, &r->tHwAttr, &r->pvHwSpecificMem, &m);
          release_msg(&answer);
        }
        break;
      }
      default: eval(by_line[m->tCtrl.ePhysicLineId], &m); break;
    }
    release_msg(&m);
  }
}

class UnboundControllers : public ::testing::Test {
 protected:
  static uint8_t queue(const std::string &name) { return QUEUE.at(name); }

  // hwstub as the program of a queue, under the program's name; every program logs into the
  // topology's hw.log.
  void start_program(const std::string &name, uint8_t procid) {
    const std::string path = app.path(name);
    // One program may serve several queues: its name is laid out once.
    ASSERT_TRUE(symlink(testsupport::build_path("sim/hwstub/hwstub").c_str(), path.c_str()) == 0 || errno == EEXIST);
    programs[procid] = app.start(name, {path, "--procid=" + std::to_string(procid), "--log=" + app.path("hw.log")});
    ASSERT_TRUE(app.wait_until([&] { return count_of(procid, false, MSG_CE_HAL_COMMON) > 0; })) << name;
  }
  // The messages a program received (rx) or sent.
  std::vector<Received> program_msgs(uint8_t procid, bool rx) const {
    std::vector<Received> out;
    for (const HwMsg &m : app.hw_messages()) {
      if (m.queue == procid && m.rx == rx) out.push_back(m.msg);
    }
    return out;
  }
  size_t count_of(uint8_t procid, bool rx, uint16_t type) const {
    size_t n = 0;
    for (const Received &m : program_msgs(procid, rx)) n += m.type() == type;
    return n;
  }
  bool program_got(uint8_t procid, uint16_t type, uint8_t event_) {
    return app.wait_until(
        [&] {
          for (const Received &m : program_msgs(procid, true)) {
            if (m.type() == type && m.event() == event_) return true;
          }
          return false;
        },
        3000);
  }

  void inject(uint8_t from, LX_MSG_TYPE *m) { app.send(get_proc_name(from), "hal_ctrl", m); }
  void harness(uint8_t what, const std::string &name, uint8_t line = PL_TYPE_NONE) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_HAL_COMMON, 3);
    m->abBody[0] = what;
    m->abBody[1] = queue(name);
    m->abBody[2] = line;
    inject(IPC_MAIN_CTRL, m);
  }
  // pl_ctrl's line request; for the xDSL line one access entry (ADSL on platform 16).
  void request(uint16_t type, uint8_t line, uint8_t event_) {
    const uint16_t body = pl_medium_of(type)->wReqBody;
    LX_MSG_TYPE *m = create_msg(type, body);
    m->tCtrl.bMsgTypeId = 0;
    m->tCtrl.bInstId = line;
    m->tCtrl.ePhysicLineId = line;
    m->abBody[0] = event_;
    if (type == MSG_CE_PL_XDSL_REQ) {
      msg_bytes(m)[85] = 1;
      put_be32(&msg_bytes(m)[86], 0);
      put_be32(&msg_bytes(m)[90], 16);
    }
    inject(IPC_PL_CTRL, m);
  }
  // What the minor stack of an MVL pair says: MSG_CC_COMMON of its class, or its menu copy of an
  // indication.
  void minor_event(uint8_t line, uint8_t event_) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, PL_HAL_CC_COMMON_BODY);
    m->tCtrl.bMsgTypeId = MINOR_STACK;
    m->tCtrl.ePhysicLineId = line;
    m->abBody[0] = event_;
    inject(IPC_VL_CTRL, m);
  }
  void minor_copy(uint16_t type, uint8_t line, uint8_t ind, uint8_t value) {
    uint16_t body = 0;
    for (uint16_t req : {MSG_CE_PL_XDSL_REQ, MSG_CE_PL_OPM_REQ, MSG_CE_PL_ETH_REQ, MSG_CE_PL_GPON_REQ}) {
      if (pl_medium_of(req)->wMenuCopyId == type) body = pl_medium_of(req)->wMenuCopyBody;
    }
    LX_MSG_TYPE *m = create_msg(type, body);
    m->tCtrl.bMsgTypeId = MINOR_STACK;
    m->tCtrl.ePhysicLineId = line;
    m->abBody[0] = ind;
    m->abBody[1] = value;
    inject(IPC_VL_CTRL, m);
  }
  // The next indication of a type at pl_ctrl, for the line.
  Received at_pl(uint16_t ind, uint8_t type, uint8_t line) {
    Received r;
    EXPECT_TRUE(app.peer("pl_ctrl").expect_next(
        [&](const Received &m) { return m.type() == ind && m.at(15) == type && m.at(11) == line; }, &r))
        << "indication " << ind << " type " << int(type);
    return r;
  }
  // Nothing (more) reached pl_ctrl within ms; what did is printed.
  testing::AssertionResult nothing_at_pl(int ms = 300) { return app.peer("pl_ctrl").quiet(testsupport::kAny, ms); }
  void expect_registration(uint8_t flag, uint32_t kind, uint8_t instance, uint8_t program) {
    Received r;
    ASSERT_TRUE(app.peer("event").expect_next([](const Received &m) { return m.type() == MSG_CC_REG_FOR_USB_DEV_EVENTS; }, &r))
        << "flag " << int(flag);
    EXPECT_EQ(r.at(5), instance);
    EXPECT_EQ(r.at(15), flag);
    EXPECT_EQ(r.be32(17), kind);
    EXPECT_EQ(r.at(21), program);
  }

  // Commands are logged, not run; kpeer plays the rows around hal_ctrl, the requester's and the
  // statistics-only table's queue.
  testsupport::Topology app{{.rows = {"hal_ctrl"},
                             .kpeers = {"pl_ctrl", "event", "test_ctrl", "trace_ctrl", get_proc_name(REQUESTER),
                                        get_proc_name(QUEUE.at("if_stat_only"))},
                             .env = {"APPCORE_COMMAND_NORUN=1"},
                             .in_process = testsupport::own_table({{IPC_HAL_CTRL, hal_with_unbound_controllers}})}};
  std::map<uint8_t, pid_t> programs;
};

// Every controller of a line opens and closes: pl_ctrl gets the port-ready and the closed
// indication, the program (where there is one) the requests, and the program ends on the
// controller's terminate request.
TEST_F(UnboundControllers, LinesOpenAndClose) {
  if (!app.ok()) return;
  struct Case {
    const char *name;
    uint8_t line;
    uint8_t open_ind, closed_ind;
    const char *program;  // nullptr: the controller answers itself
    uint8_t after_open;   // a further indication pl_ctrl gets after the port-ready one, 0xFF none
    bool minor_stack;     // the major stack of an MVL pair: the test plays the minor stack
    uint16_t req = 0;     // the request, when not the row's
  } cases[] = {
      {"bluetooth", PL_BLUETOOTH_USB, 0, 3, "bluetooth_ctrl", 0xFF, false},
      {"intern_eth", PL_INTERN_ETH, 0, 2, nullptr, 0xFF, false},
      {"xdsl_dummy", PL_XDSL, 8, 9, nullptr, 18, false},
      {"xdsl_dummy", PL_SHDSL, 72, 71, nullptr, 81, false},
      {"xdsl_major_mvl", PL_XDSL, 8, 9, "xdsl_ctrl", 3, true},
      {"shdsl_major_mvl", PL_SHDSL, 72, 71, "soc4e_shdsl_ctrl", 0xFF, true},
      {"opm_major_mvl", PL_OPM, 0, 1, "opm_ctrl", 0xFF, true},
      {"eth_major_mvl", PL_ETH2, 0, 2, nullptr, 0xFF, false},
      {"eth_sfp_major_mvl", PL_ETH_SFP3, 0, 2, "marv_eth_ctrl", 1, true},
      {"eth_sfp_minor_mvl", PL_ETH_SFP3, 0, 2, nullptr, 1, false},
      {"gpon_sfp_major_mvl", PL_GPON_SFP1, 0, 3, "gpon_sfp_telnet_ctrl", 2, true},
      {"ghn_sfp_major_mvl", PL_GHN_SFP1, 0, 3, "gpon_sfp_telnet_ctrl", 0xFF, true},
      {"equipment_sfp_minor_mvl", PL_GPON_SFP1, 0, 3, nullptr, 0xFF, false},
      {"equipment_sfp_minor_mvl", PL_GHN_SFP1, 0, 3, nullptr, 0xFF, false, MSG_CE_PL_GHN_REQ},
      {"opcb_xpon_major_mvl", PL_XGSPON_SFP1, 0, 3, "gpon_sfp_telnet_ctrl", 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on line " + std::to_string(c.line));
    const uint8_t q = queue(c.name);
    const HW_UNBOUND_CONTROLLER_TYPE &row = *hw_unbound_controller(c.name);
    const uint16_t req = c.req != 0 ? c.req : row.wReqId;
    const uint16_t ind = pl_medium_of(req)->wIndId;
    if (c.program != nullptr && programs.count(q) == 0) start_program(c.program, q);
    harness(HARNESS_BIND, c.name, c.line);

    request(req, c.line, PL_REQ_OPEN);
    if (std::string(c.name) == "bluetooth") expect_registration(1, 15, PL_BLUETOOTH_USB, q);
    if (std::string(c.name) == "opm_major_mvl") expect_registration(1, 7, PL_OPM, q);
    if (c.minor_stack) {
      // Nothing opens before the minor stack's line is there.
      EXPECT_TRUE(nothing_at_pl());
      if (std::string(c.name) == "shdsl_major_mvl") {
        minor_copy(MSG_MC_PL_XDSL_IND, c.line, SHDSL_IND_OPEN, 0);
      } else {
        minor_event(c.line, 8);
      }
    }
    if (c.program != nullptr) {
      EXPECT_TRUE(program_got(q, req, PL_REQ_OPEN));
    }
    at_pl(ind, c.open_ind, c.line);
    if (c.after_open != 0xFF) at_pl(ind, c.after_open, c.line);
    if (std::string(c.name) == "eth_major_mvl") {
      // No program: the link and device status come from the minor stack's menu copies (bytes 16
      // to 35 as they came); its event 10 makes a port-ready indication.
      minor_copy(MSG_MC_PL_ETH_IND, c.line, ETH_IND_LINK_STATUS, PL_LINK_UP);
      EXPECT_EQ(at_pl(ind, ETH_IND_LINK_STATUS, c.line).at(16), PL_LINK_UP);
      minor_copy(MSG_MC_PL_ETH_IND, c.line, ETH_IND_DEVICE_STATUS, 1);
      EXPECT_EQ(at_pl(ind, ETH_IND_DEVICE_STATUS, c.line).at(16), 1);
      minor_event(c.line, 10);
      at_pl(ind, ETH_IND_PORT_READY, c.line);
    }
    if (std::string(c.name) == "eth_sfp_minor_mvl") {
      const Received r = app.peer("pl_ctrl").received().back();
      EXPECT_EQ(r.at(16), PL_LINK_UP) << "link up, made up by the controller";
      EXPECT_EQ(r.at(17), 0) << "at 1 Gbit/s";
    }
    if (std::string(c.name) == "opm_major_mvl") {
      // The program's own reports of an open line go nowhere (after its port-ready, opm_ctrl reports
      // the meter present); the meter's readings come from the minor stack, as this line's
      // indication.
      ASSERT_TRUE(app.wait_until([&] { return count_of(q, false, MSG_CE_PL_OPM_IND) == 2; }, 3000));
      EXPECT_TRUE(nothing_at_pl());
      minor_copy(MSG_MC_PL_OPM_IND, c.line, OPM_IND_DEVICE_STATUS, 1);
      const Received r = at_pl(ind, OPM_IND_DEVICE_STATUS, c.line);
      EXPECT_EQ(r.at(16), 1);
    }

    request(req, c.line, PL_REQ_CLOSE);
    if (std::string(c.name) == "bluetooth") expect_registration(0, 15, PL_BLUETOOTH_USB, q);
    if (std::string(c.name) == "opm_major_mvl") expect_registration(0, 7, PL_OPM, q);
    if (c.program != nullptr) {
      EXPECT_TRUE(program_got(q, req, PL_REQ_CLOSE));
    }
    if (c.minor_stack && std::string(c.name) != "shdsl_major_mvl") {
      // The close waits for the minor stack's line to close too.
      EXPECT_TRUE(nothing_at_pl(500));
      minor_event(c.line, 10);
    }
    at_pl(ind, c.closed_ind, c.line);
    EXPECT_TRUE(nothing_at_pl()) << "nothing more for the line";
  }
  // The programs end on their terminate requests.
  for (const char *name : {"bluetooth", "xdsl_major_mvl", "opm_major_mvl", "gpon_sfp_major_mvl", "ghn_sfp_major_mvl"}) {
    SCOPED_TRACE(name);
    harness(HARNESS_TERM, name);
    const int status = app.wait_end(programs[queue(name)], 3000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(app.log().find("unknown"), std::string::npos);
  EXPECT_EQ(app.log().find("unexpected"), std::string::npos);
}

// The relays, the loop and the sources: eth_com and eth_cpu complete a requesting controller's
// connect and disconnect for their switch port and send them to eth_sw_ctrl, whose answers go back
// to the requester; ppacmd runs its command and answers at once; tg_loop answers a test's
// data-path request; Bluetooth answers it too; the statistics-only table passes counter requests to
// its program; the major platform's statistics controller starts and stops.
TEST_F(UnboundControllers, RelaysLoopAndSources) {
  if (!app.ok()) return;
  start_program("eth_sw_ctrl", IPC_ETH_SW_CTRL);
  auto step = [&](const std::string &name, uint8_t event_) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
    uint8_t *b = msg_bytes(m);
    b[HW_MSG_EVENT] = event_;
    put_be32(&b[HW_MSG_SENDER], REQUESTER);
    put_be32(&b[HW_MSG_RECEIVER], queue(name));
    b[HW_MSG_LIST_ID] = HW_ACTION_OPEN;
    inject(REQUESTER, m);
  };
  auto answer_at_requester = [&](const std::string &name, uint8_t event_) {
    Received r;
    EXPECT_TRUE(app.peer(get_proc_name(REQUESTER))
                    .expect_next([&](const Received &m) { return m.type() == MSG_CE_HW_COMMON && m.at(15) == event_; }, &r))
        << name << " " << int(event_);
    EXPECT_EQ(r.be32(HW_MSG_SENDER), queue(name)) << "the answer names the relay";
    EXPECT_EQ(r.be32(HW_MSG_RECEIVER), REQUESTER);
  };

  // What eth_sw_ctrl got: port text, extra byte, port word, flag and, for a connect, the VLAN tag.
  const struct {
    const char *name;
    const char *word;
  } switch_relays[] = {{"eth_com", "mng"}, {"eth_cpu", "cpu"}};
  for (const auto &sr : switch_relays) {
    SCOPED_TRACE(sr.name);
    for (uint8_t ev : {8, 10}) {
      step(sr.name, ev);
      answer_at_requester(sr.name, static_cast<uint8_t>(ev + 1));
    }
  }
  std::vector<Received> at_switch;
  for (const Received &m : program_msgs(IPC_ETH_SW_CTRL, true)) {
    if (m.type() == MSG_CE_HW_COMMON) at_switch.push_back(m);
  }
  ASSERT_EQ(at_switch.size(), 4u) << app.hw_log();
  for (size_t i = 0; i < at_switch.size(); ++i) {
    const std::vector<uint8_t> &b = at_switch[i].body;  // message byte n is body byte n - 15
    const bool connect = i % 2 == 0;
    SCOPED_TRACE(i);
    EXPECT_EQ(b[0], connect ? 8 : 10);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[28 - 15]), "2") << "the requester's switch port";
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[54 - 15]), switch_relays[i / 2].word);
    EXPECT_EQ(b[74 - 15], 1);
    const std::vector<uint8_t> tag(b.begin() + (79 - 15), b.begin() + (83 - 15));
    EXPECT_EQ(tag, connect ? (std::vector<uint8_t>{1, 0, REQUESTER_VLAN, 0}) : (std::vector<uint8_t>{0, 0, 0, 0}));
  }

  // ppacmd: "wan" for the access profile's line (0 while none is selected), "lan" for another.
  harness(HARNESS_BIND, "ppacmd", 0);
  step("ppacmd", 8);
  answer_at_requester("ppacmd", 9);
  harness(HARNESS_BIND, "ppacmd", PL_ETH2);
  step("ppacmd", 10);
  answer_at_requester("ppacmd", 11);
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"ppacmd addwan -i if_no_name", "ppacmd dellan -i if_no_name"}));

  // A test's data-path request: tg_loop and Bluetooth return it with event 2 and nothing filled in.
  for (const char *name : {"tg_loop", "bluetooth"}) {
    SCOPED_TRACE(name);
    harness(HARNESS_BIND, name, PL_TYPE_NONE);
    LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_COMMON, 60);
    m->tCtrl.bMsgTypeId = 3;
    m->tCtrl.ePhysicLineId = PL_TYPE_NONE;
    m->abBody[0] = 1;
    put_be32(&msg_bytes(m)[40], PL_ETH2);
    inject(IPC_TEST_CTRL, m);
    Received r;
    ASSERT_TRUE(app.peer("test_ctrl").expect_next([](const Received &x) { return x.type() == MSG_CC_TEST_COMMON; }, &r));
    EXPECT_EQ(r.at(15), 2);
    EXPECT_EQ(r.be32(44), 0u);
    EXPECT_EQ(r.be32(48), 0u);
  }

  // The statistics-only table: the counter request goes to its record's queue.
  {
    harness(HARNESS_BIND, "if_stat_only", PL_TYPE_NONE);
    LX_MSG_TYPE *m = create_msg(MSG_CE_IF_STATISTIC_REQ, 37);
    m->tCtrl.ePhysicLineId = PL_TYPE_NONE;
    inject(IPC_IF_CTRL, m);
    EXPECT_TRUE(app.peer(get_proc_name(queue("if_stat_only"))).expect([](const Received &x) {
      return x.type() == MSG_CE_IF_STATISTIC_REQ;
    }));
  }
  EXPECT_EQ(app.log().find("unknown"), std::string::npos);
}

// The operation tables that keep no machine: the statistics-only table has nothing but fpIfStat;
// the major platform's statistics controller only starts (an empty state) and stops.
TEST(UnboundControllerTables, SourcesWithoutAMachine) {
  HW_CTRL_TYPE r{};
  HW_CTRL_FUNCS_TYPE f{};
  f.fpTerm = hw_common_hwctrl_method_default_term;
  hw_unbound_controller("if_stat_only")->fpFuncInit(&f);
  EXPECT_NE(f.fpIfStat, nullptr);
  EXPECT_EQ(f.fpMsgEval, nullptr);
  EXPECT_EQ(f.fpStart, nullptr);
  EXPECT_EQ(f.fpTerm, nullptr);
  EXPECT_EQ(f.fpStop, nullptr);

  hw_unbound_record(&r, *hw_unbound_controller("stats_major"), IPC_EXT_VOIP_SERVER);
  EXPECT_STREQ(r.caName, "stats_major");
  EXPECT_EQ(r.tFuncs.fpMsgEval, nullptr);
  EXPECT_EQ(r.tFuncs.fpIfStat, nullptr);
  EXPECT_EQ(r.tFuncs.fpTerm, nullptr);
  ASSERT_NE(r.tFuncs.fpStart, nullptr);
  r.tFuncs.fpStart(&r, &r.tHwAttr, &r.pvHwSpecificMem);
  EXPECT_NE(r.pvHwSpecificMem, nullptr);
  r.tFuncs.fpStop(&r, &r.tHwAttr, &r.pvHwSpecificMem);
  EXPECT_EQ(r.pvHwSpecificMem, nullptr);
  adt_ddllist_free(&r.ptObserverList);

  // Every row names its table and, where it serves a line, a medium of the line protocol.
  for (const HW_UNBOUND_CONTROLLER_TYPE &c : HW_UNBOUND_CONTROLLERS) {
    SCOPED_TRACE(c.pcName);
    EXPECT_NE(c.fpFuncInit, nullptr);
    if (c.wReqId != 0) {
      EXPECT_NE(pl_medium_of(c.wReqId), nullptr);
    }
  }
}

}  // namespace
