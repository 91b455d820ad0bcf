// The Ethernet media-converter controller. Like the Ethernet port controller it holds the open and
// close requests until the record's open and close lists have run and the program's answers until
// the opened and closed lists have run; it serves reconnects inside OPENED. On a link-up it prepares
// the internal PHY behind the port (PHY-control writes on some modules, then action list 6 with a
// link parameter block built from the indication) and tells pl_ctrl only when that list is done; a
// link-down in between cancels it.
#include "hal/controllers/hw_eth_media_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "common_lib/root_path.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/framework/hw_ctrl_util.h"

#define MC_LOG_PREFIX HW_RED_TAG("eth_media_converter_hw")
#define MC_LOG(...) hw_tag_log(MC_LOG_PREFIX, __LINE__, __func__, __VA_ARGS__)

namespace {

enum ETH_STATE_TYPE : uint32_t {
  ETH_STATE_IDLE = 0,
  ETH_STATE_OPENING = 1,
  ETH_STATE_OPENED = 2,
  ETH_STATE_CLOSING = 3,
  ETH_STATE_CLOSED = 4,
};
constexpr uint32_t ETH_NOF_STATES = 5;

struct ETH_MEDIA_CONVERTER_HW_MEM_TYPE {
  ADT_SM_TYPE *ptSm;
  LX_MSG_TYPE tOpenBuf;       // the open request; from the port-ready indication on, that indication
  LX_MSG_TYPE tCloseBuf;      // the close request; from the close answer on, that answer
  LX_MSG_TYPE tReconnectBuf;  // the reconnect request being served
  uint8_t boReconnectPending;
  LX_MSG_TYPE tLinkBuf;       // the last link-up indication, held while list 6 runs
  uint8_t a1bLinkParam[CE_HW_COMMON_DATA_SIZE];  // the link parameter block, then zeros: list 6's data
  uint8_t boLinkRestartPending;  // a newer link-up arrived while list 6 ran
};
// hw_ctrl_start_machine finds the machine at the start of the record.
static_assert(offsetof(ETH_MEDIA_CONVERTER_HW_MEM_TYPE, ptSm) == 0);

HW_CTRL_CONTEXT_TYPE g = {};

constexpr uint16_t IND_LINK_STATE = 16, IND_SPEED = 17, IND_MODE = 18, IND_BYTE19 = 19, IND_PAUSE = 20,
                   IND_PAUSE_GIVEN = 24;
constexpr uint8_t EVENT_PHY_LINK_QUERY = 30, EVENT_PHY_LINK_ANSWER = 31, EVENT_PHY_PARAM_ANSWER = 25;
constexpr uint16_t PHY_READY = 53, PHY_BUSY = 56;  // in an answer to the link query
constexpr useconds_t PHY_POLL_WAIT_US = 500000;

const char *const MDIO_BUS = "/proc/driver/mdio_gpio_bus_access";

ETH_MEDIA_CONVERTER_HW_MEM_TYPE *mem() { return static_cast<ETH_MEDIA_CONVERTER_HW_MEM_TYPE *>(*g.ppvHwSpecificMem); }
LX_MSG_TYPE *msg() { return g.msg(); }
uint8_t *bytes() { return g.bytes(); }
uint8_t event() { return g.event(); }

// The modules whose PHY 2 must be set to auto-negotiation (control register 0) with full
// advertisement (register 4) before the internal PHY follows a link-up.
bool module_needs_mdio_setup() {
  return xmd722_sfp_available() || xmd722_sfp_v2_available() || xmd722_sfp_lan_available() ||
         xmd710_vdsl2bond_shdsl_available() || xmd725_bcm_v2_available();
}

void start_link_list() {
  g.run_list(HW_ACTION_SPECIAL_6, mem()->tLinkBuf.tCtrl.bMsgTypeId, mem()->a1bLinkParam);
}

// A link-up: the PHY gets the link's parameters; pl_ctrl hears of it when list 6 is done.
void eth_pl_ind_check() {
  if (module_needs_mdio_setup()) {
    eth_media_converter_mdio_write("wr 2 0 0x9040");
    eth_media_converter_mdio_write("wr 2 4 0xde1");
  }
  ETH_MEDIA_CONVERTER_HW_MEM_TYPE *m = mem();
  g.keep(&m->tLinkBuf);
  memset(m->a1bLinkParam, 0, sizeof m->a1bLinkParam);
  eth_media_converter_fill_link_param(msg(), m->a1bLinkParam);
  // The list cannot take a second start while it runs: the newest parameters follow when it is done.
  if (g.running(HW_ACTION_SPECIAL_6)) {
    m->boLinkRestartPending = 1;
    return;
  }
  start_link_list();
}

// A reconnect request while OPENED. One reconnect at a time: a request that finds one running or
// waiting is answered at once, the connection being made again anyway.
void start_reconnect() {
  ETH_MEDIA_CONVERTER_HW_MEM_TYPE *m = mem();
  if (g.running(HW_ACTION_RECONNECT) || m->boReconnectPending != 0) {
    MC_LOG("reconnect already under way: answered at once");
    return g.reply_reconnect();
  }
  g.keep(&m->tReconnectBuf);
  g.run_list(HW_ACTION_RECONNECT, 0);
}

void opened_actions_done() {
  ETH_MEDIA_CONVERTER_HW_MEM_TYPE *m = mem();
  const uint8_t id = bytes()[HW_MSG_LIST_ID];
  switch (id) {
    case HW_ACTION_OPENED:
      hw_ctrl_send_kept(m->tOpenBuf, IPC_PL_CTRL);
      if (m->boReconnectPending != 0) g.run_list(HW_ACTION_RECONNECT, 0);
      return;
    case HW_ACTION_RECONNECT:
      if (hw_ctrl_kept(m->tReconnectBuf)) hw_ctrl_reply_reconnect(g.ptHwCtrl, &m->tReconnectBuf);
      m->boReconnectPending = 0;
      return;
    case HW_ACTION_SPECIAL_6:
      if (m->boLinkRestartPending != 0) {
        m->boLinkRestartPending = 0;
        return start_link_list();
      }
      hw_ctrl_send_kept(m->tLinkBuf, IPC_PL_CTRL);
      return;
    default: MC_LOG("unexpected EVENT_CE_HW_ACTIONS_DONE for action list ID <%d>", id); return;
  }
}

// Step answers while OPENED: to the opened list, the reconnect list or the link list.
void opened_step_answer() {
  if (g.running(HW_ACTION_OPENED) && g.answers(HW_ACTION_OPENED)) return g.step_list(HW_ACTION_OPENED);
  if (g.running(HW_ACTION_RECONNECT) && g.answers(HW_ACTION_RECONNECT)) return g.step_list(HW_ACTION_RECONNECT);
  if (g.answers(HW_ACTION_SPECIAL_6)) {
    // A link-down cancelled the list: the PHY's late answer is of no use any more.
    if (g.running(HW_ACTION_SPECIAL_6)) g.step_list(HW_ACTION_SPECIAL_6, mem()->a1bLinkParam);
    return;
  }
  MC_LOG("unexpected event <%d>", event());
}

// The internal PHY's link report, when list 6 asks for it: polled until the PHY is ready.
void opened_phy_link_answer() {
  if (!g.running(HW_ACTION_SPECIAL_6) || !g.answers(HW_ACTION_SPECIAL_6)) return opened_step_answer();
  const uint8_t *b = bytes();
  if (b[PHY_READY] == PL_LINK_UP && b[PHY_BUSY] == 0) return g.step_list(HW_ACTION_SPECIAL_6, mem()->a1bLinkParam);
  usleep(PHY_POLL_WAIT_US);
  hw_common_send_msg_ce_hw_common(g.ptHwCtrl, EVENT_PHY_LINK_QUERY, b[HW_MSG_LIST_ID], get_be32(&b[HW_MSG_SENDER]),
                                  msg()->tCtrl.bMsgTypeId, nullptr);
}

void eth_media_converter_state_idle(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_PL_ETH_REQ:
      if (event() != PL_REQ_OPEN) return MC_LOG("unknown event type <%d> in MSG_CE_PL_ETH_REQ", event());
      g.keep(&mem()->tOpenBuf);
      g.go(ETH_STATE_OPENING);
      return g.run_list(HW_ACTION_OPEN);
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_RECONNECT) return g.reply_reconnect();
      return MC_LOG("unknown event <%d> in MSG_CE_HW_COMMON", event());
    default: MC_LOG("unknown wMsgType <%d>", g.wMsgType); return;
  }
}

void eth_media_converter_state_opening(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON: return g.opening_hw_common(mem()->tOpenBuf, &mem()->tReconnectBuf, &mem()->boReconnectPending);
    case MSG_CE_PL_ETH_IND:
      if (event() != ETH_IND_PORT_READY) return MC_LOG("unknown eEvent<%d>", event());
      g.keep(&mem()->tOpenBuf);
      g.go(ETH_STATE_OPENED);
      return g.run_list(HW_ACTION_OPENED);
    default: MC_LOG("unknown msg type<%d>", g.wMsgType); return;
  }
}

void eth_media_converter_state_opened(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_PL_ETH_REQ:
      switch (event()) {
        case PL_REQ_OPEN: return g.to_program();
        case PL_REQ_CLOSE:
          g.keep(&mem()->tCloseBuf);
          g.go(ETH_STATE_CLOSING);
          return g.run_list(HW_ACTION_CLOSE);
        default: MC_LOG("unknown event<%d>", event()); return;
      }
    case MSG_CE_PL_ETH_IND:
      if (event() == ETH_IND_LINK_STATUS && bytes()[IND_LINK_STATE] == PL_LINK_UP) return eth_pl_ind_check();
      if (event() == ETH_IND_LINK_STATUS && bytes()[IND_LINK_STATE] == PL_LINK_DOWN) {
        hw_common_get_action_kind(g.ptHwAttr, HW_ACTION_SPECIAL_6)->eState = HW_ACTION_STATE_IDLE;
        mem()->boLinkRestartPending = 0;
      }
      return g.to_pl_ctrl();
    case MSG_CE_HW_COMMON:
      switch (event()) {
        case EVENT_CE_HW_ACTIONS_DONE: return opened_actions_done();
        case EVENT_CE_HW_RECONNECT: return start_reconnect();
        case EVENT_PHY_LINK_ANSWER: return opened_phy_link_answer();
        default: return opened_step_answer();
      }
    default: MC_LOG("unknown wMsgType<%d>", g.wMsgType); return;
  }
}

void eth_media_converter_state_closing(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_PHY_PARAM_ANSWER) return;  // late answer of a cancelled link list
      return g.closing_hw_common(mem()->tCloseBuf);
    case MSG_CE_PL_ETH_IND:
      if (event() != ETH_IND_CLOSED) return g.to_pl_ctrl();
      g.keep(&mem()->tCloseBuf);
      g.go(ETH_STATE_CLOSED);
      return g.run_list(HW_ACTION_CLOSED);
    default: MC_LOG("unknown msg type<%d>", g.wMsgType); return;
  }
}

void eth_media_converter_state_closed(uint32_t) {
  if (g.wMsgType != MSG_CE_HW_COMMON) return MC_LOG("unknown msg type<%d>", g.wMsgType);
  if (event() == EVENT_PHY_PARAM_ANSWER) return;  // late answer of a cancelled link list
  g.closed_hw_common(mem()->tCloseBuf, ETH_STATE_IDLE);
}

void eth_media_converter_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pp, LX_MSG_TYPE **m) {
  if (m == nullptr || *m == nullptr) return;
  const uint16_t type = msg_type(*m);
  if (type != MSG_CE_PL_ETH_IND && type != MSG_CE_PL_ETH_REQ && type != MSG_CE_HW_COMMON) {
    MC_LOG("unknown msg type<%d>", type);
    return;
  }
  if (*pp == nullptr) {
    MC_LOG("controller not started: wMsgType<%d> dropped", type);
    return;
  }
  g = {r, a, pp, type, m};
  adt_sm_exec_state(&mem()->ptSm);
  g = {};
}

void eth_media_converter_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pp) {
  static const ADT_SM_STATE_DEF_TYPE STATES[ETH_NOF_STATES] = {
      ADT_SM_STATE_DEF(ETH_STATE_IDLE, eth_media_converter_state_idle),
      ADT_SM_STATE_DEF(ETH_STATE_OPENING, eth_media_converter_state_opening),
      ADT_SM_STATE_DEF(ETH_STATE_OPENED, eth_media_converter_state_opened),
      ADT_SM_STATE_DEF(ETH_STATE_CLOSING, eth_media_converter_state_closing),
      ADT_SM_STATE_DEF(ETH_STATE_CLOSED, eth_media_converter_state_closed),
  };
  hw_ctrl_start_machine(MC_LOG_PREFIX, __func__, r, a, pp, sizeof(ETH_MEDIA_CONVERTER_HW_MEM_TYPE), STATES,
                        ETH_NOF_STATES);
}

void eth_media_converter_term(HW_CTRL_TYPE *r) {
  hw_common_send_eth_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, PL_REQ_TERMINATE);
}

// Where the speed code (indication byte 17) is marked, by whether the mode byte (18) is set.
struct SpeedMark {
  uint8_t code;
  int with_mode;     // block byte when byte 18 is not 0, -1 none
  int without_mode;  // block byte when byte 18 is 0
};
constexpr SpeedMark SPEED_MARKS[] = {
    {2, 1, 2}, {1, 3, 4}, {0, 5, 6}, {3, -1, 7}, {4, -1, 8}, {5, -1, 9},
};
constexpr unsigned PARAM_PAUSE_A = 10, PARAM_PAUSE_B = 11, PARAM_MODE = 12, PARAM_SPEED = 13, PARAM_BYTE19 = 14;
constexpr uint8_t PAUSE_NONE = 251;

}  // namespace

void eth_media_converter_fill_link_param(const LX_MSG_TYPE *ind, uint8_t *block) {
  const uint8_t *b = msg_bytes(ind);
  memset(block, 0, ETH_MEDIA_CONVERTER_LINK_PARAM_SIZE);
  const uint8_t speed = b[IND_SPEED], mode = b[IND_MODE];
  int at = -1;
  for (const SpeedMark &s : SPEED_MARKS) {
    if (s.code == speed) at = mode != 0 ? s.with_mode : s.without_mode;
  }
  if (at < 0) {
    MC_LOG("unknown speed-information <%d>", speed);
  } else {
    block[at] = 1;
  }
  if (b[IND_PAUSE_GIVEN] == 1) {
    switch (b[IND_PAUSE]) {
      case 1:
      case 2: block[PARAM_PAUSE_A] = 1; break;
      case 3: block[PARAM_PAUSE_B] = 1; break;
      case 0:
      case PAUSE_NONE: break;
      default: MC_LOG("unknown Pause-Value < %d >", b[IND_PAUSE]); break;
    }
  } else if (b[IND_BYTE19] == 0) {
    block[PARAM_PAUSE_A] = 1;
    block[PARAM_PAUSE_B] = 1;
  }
  block[PARAM_MODE] = mode;
  block[PARAM_SPEED] = speed;
  block[PARAM_BYTE19] = b[IND_BYTE19];
}

void eth_media_converter_mdio_write(const char *command) {
  const std::string path = root_path(MDIO_BUS);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    MC_LOG("%s: %s", MDIO_BUS, strerror(errno));
    return;
  }
  // The bus driver takes one command per write, as a line.
  char line[64];
  const int n = snprintf(line, sizeof line, "%s\n", command);
  if (write(fd, line, static_cast<size_t>(n)) != n) MC_LOG("%s: <%s> not written: %s", MDIO_BUS, command, strerror(errno));
  close(fd);
}

void eth_media_converter_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = eth_media_converter_msg_eval;
  f->fpStart = eth_media_converter_start;
  f->fpTerm = eth_media_converter_term;
  f->fpStop = hw_ctrl_stop_machine;
}
