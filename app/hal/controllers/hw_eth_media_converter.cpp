// The Ethernet media-converter controller. Like the Ethernet port controller it holds the open and
// close requests until the record's open and close lists have run and the program's answers until
// the opened and closed lists have run; it serves reconnects inside OPENED. On a link-up it prepares
// the internal PHY behind the port (PHY-control writes on some modules, then action list 6 with a
// link parameter block built from the indication) and tells pl_ctrl only when that list is done; a
// link-down in between cancels it. Also here, bound to no record on this board: the major and the
// minor stack's copy of it for an MVL pair.
#include "hal/controllers/hw_eth_media_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "base/root_path.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/framework/hw_line_machine.h"

#define MC_LOG(...) hw_tag_log(HW_RED_TAG("eth_media_converter_hw"), __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr uint32_t ETH_NOF_STATES = 5;

struct ETH_MEDIA_CONVERTER_HW_MEM_TYPE {
  HW_LINE_MEM_TYPE tLine;     // first: the machine, the kept open, close and reconnect messages
  LX_MSG_TYPE tLinkBuf;       // the last link-up indication, held while list 6 runs
  uint8_t a1bLinkParam[CE_HW_COMMON_DATA_SIZE];  // the link parameter block, then zeros: list 6's data
  uint8_t boLinkRestartPending;  // a newer link-up arrived while list 6 ran
};
static_assert(offsetof(ETH_MEDIA_CONVERTER_HW_MEM_TYPE, tLine) == 0);

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint16_t IND_PAUSE = 20, IND_PAUSE_GIVEN = 24, IND_MODE = 18, IND_BYTE19 = 19;
constexpr uint8_t EVENT_PHY_LINK_QUERY = 30, EVENT_PHY_LINK_ANSWER = 31, EVENT_PHY_PARAM_ANSWER = 25;
constexpr uint16_t PHY_READY = 53, PHY_BUSY = 56;  // in an answer to the link query
constexpr useconds_t PHY_POLL_WAIT_US = 500000;

const char *const MDIO_BUS = "/proc/driver/mdio_gpio_bus_access";

ETH_MEDIA_CONVERTER_HW_MEM_TYPE *mem() { return g.mem<ETH_MEDIA_CONVERTER_HW_MEM_TYPE>(); }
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
void eth_pl_ind_check(bool phy_writes) {
  if (phy_writes && module_needs_mdio_setup()) {
    eth_media_converter_mdio_write("wr 2 0 0x9040");
    eth_media_converter_mdio_write("wr 2 4 0xde1");
  }
  ETH_MEDIA_CONVERTER_HW_MEM_TYPE *m = mem();
  g.keep(&m->tLinkBuf);
  memset(m->a1bLinkParam, 0, sizeof m->a1bLinkParam);
  eth_media_converter_fill_link_param(g.msg(), m->a1bLinkParam);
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
  if (g.running(HW_ACTION_RECONNECT) || m->tLine.boReconnectPending != 0) {
    HW_LINE_LOG("reconnect already under way: answered at once");
    return g.reply_reconnect();
  }
  g.keep(&m->tLine.tReconnectBuf);
  g.run_list(HW_ACTION_RECONNECT, 0);
}

void opened_actions_done() {
  ETH_MEDIA_CONVERTER_HW_MEM_TYPE *m = mem();
  const uint8_t id = bytes()[HW_MSG_LIST_ID];
  switch (id) {
    case HW_ACTION_OPENED:
      g.report(m->tLine.tOpenBuf);
      if (m->tLine.boReconnectPending != 0) g.run_list(HW_ACTION_RECONNECT, 0);
      return;
    case HW_ACTION_RECONNECT:
      g.reply_reconnect(m->tLine.tReconnectBuf);
      m->tLine.boReconnectPending = 0;
      return;
    case HW_ACTION_SPECIAL_6:
      if (m->boLinkRestartPending != 0) {
        m->boLinkRestartPending = 0;
        return start_link_list();
      }
      g.report(m->tLinkBuf);
      return;
    default: HW_LINE_LOG("unexpected EVENT_CE_HW_ACTIONS_DONE for action list ID <%d>", id); return;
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
  HW_LINE_LOG("unexpected event <%d>", event());
}

// The internal PHY's link report, when list 6 asks for it: polled until the PHY is ready.
void opened_phy_link_answer() {
  if (!g.running(HW_ACTION_SPECIAL_6) || !g.answers(HW_ACTION_SPECIAL_6)) return opened_step_answer();
  const uint8_t *b = bytes();
  if (b[PHY_READY] == PL_LINK_UP && b[PHY_BUSY] == 0) return g.step_list(HW_ACTION_SPECIAL_6, mem()->a1bLinkParam);
  usleep(PHY_POLL_WAIT_US);
  hw_common_send_msg_ce_hw_common(g.ptHwCtrl, EVENT_PHY_LINK_QUERY, b[HW_MSG_LIST_ID], get_be32(&b[HW_MSG_SENDER]),
                                  g.instance_type(), nullptr);
}

// OPENED: the link indications and every controller message are the media converter's own; the
// requests and other indications are the machine's.
bool opened(bool phy_writes) {
  if (g.is_ind()) {
    if (event() != ETH_IND_LINK_STATUS) return false;
    if (bytes()[PL_IND_VALUE_AT] == PL_LINK_UP) {
      eth_pl_ind_check(phy_writes);
      return true;
    }
    if (bytes()[PL_IND_VALUE_AT] == PL_LINK_DOWN) {
      hw_common_get_action_kind(g.ptHwAttr, HW_ACTION_SPECIAL_6)->eState = HW_ACTION_STATE_IDLE;
      mem()->boLinkRestartPending = 0;
    }
    return false;
  }
  if (!g.is_hw()) return false;
  switch (event()) {
    case EVENT_CE_HW_ACTIONS_DONE: opened_actions_done(); return true;
    case EVENT_CE_HW_RECONNECT: start_reconnect(); return true;
    case EVENT_PHY_LINK_ANSWER: opened_phy_link_answer(); return true;
    default: opened_step_answer(); return true;
  }
}

bool eth_media_converter_opened() { return opened(true); }

// The late answer of a cancelled link list, while the line closes, is of no use.
bool eth_media_converter_closing() { return g.is_hw() && event() == EVENT_PHY_PARAM_ANSWER; }

const HW_LINE_STATE_TYPE MC_STATES[ETH_NOF_STATES] = {
    {HW_LINE_IDLE, "ETH_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "ETH_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "ETH_STATE_OPENED", eth_media_converter_opened},
    {HW_LINE_CLOSING, "ETH_STATE_CLOSING", eth_media_converter_closing},
    {HW_LINE_CLOSED, "ETH_STATE_CLOSED", eth_media_converter_closing},
};

const HW_LINE_DEF_TYPE MC_DEF = {
    .pcLogPrefix = HW_RED_TAG("eth_media_converter_hw"),
    .pcFunctions = "eth_media_converter",
    .ptStates = MC_STATES,
    .bNofStates = ETH_NOF_STATES,
    .dwMemSize = sizeof(ETH_MEDIA_CONVERTER_HW_MEM_TYPE),
    .wReqId = MSG_CE_PL_ETH_REQ,
    .wIndId = MSG_CE_PL_ETH_IND,
    .bIndOpen = ETH_IND_PORT_READY,
    .bIndClosed = ETH_IND_CLOSED,
    .dwFlags = HW_LINE_RECONNECT_SERVED,
    .fpSendReq = hw_common_send_eth_req,
    .bTerminateEvent = PL_REQ_TERMINATE,
};

// The media converter of an MVL pair's major stack (bound to no record on this board): its open
// list waits for the minor stack's line (event 8) and its closed indication for the minor stack's
// close (event 10); a link-up is prepared as the media converter's without the PHY-control writes.
bool mvl_major_opened() { return opened(false); }

const HW_LINE_STATE_TYPE MC_MAJOR_MVL_STATES[ETH_NOF_STATES] = {
    {HW_LINE_IDLE, "ETH_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "ETH_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "ETH_STATE_OPENED", mvl_major_opened},
    {HW_LINE_CLOSING, "ETH_STATE_CLOSING", eth_media_converter_closing},
    {HW_LINE_CLOSED, "ETH_STATE_CLOSED", eth_media_converter_closing},
};

constexpr HW_LINE_DEF_TYPE mc_major_mvl_def() {
  HW_LINE_DEF_TYPE d = MC_DEF;
  d.pcLogPrefix = HW_RED_TAG("eth_sfp_major_mvl_hw");
  d.pcFunctions = "eth_sfp_major_mvl";
  d.ptStates = MC_MAJOR_MVL_STATES;
  d.dwFlags |= HW_LINE_RESTORE_KEPT | HW_LINE_MINOR_STACK | HW_LINE_OPEN_ON_MINOR | HW_LINE_CLOSE_ON_MINOR;
  return d;
}
const HW_LINE_DEF_TYPE MC_MAJOR_MVL_DEF = mc_major_mvl_def();

// The media converter of an MVL pair's minor stack (bound to no record on this board): no program
// and no reconnects; it answers the open and the close itself, and when its opened list is done
// pl_ctrl also gets a link-up at 1 Gbit/s (speed code 0) made up by it.
void mc_minor_opened_done() { g.send_own_ind(ETH_IND_LINK_STATUS, PL_LINK_UP, IPC_PL_CTRL); }

const HW_LINE_STATE_TYPE MC_MINOR_MVL_STATES[ETH_NOF_STATES] = {
    {HW_LINE_IDLE, "ETH_STATE_IDLE", nullptr},       {HW_LINE_OPENING, "ETH_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "ETH_STATE_OPENED", nullptr},   {HW_LINE_CLOSING, "ETH_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "ETH_STATE_CLOSED", nullptr},
};

constexpr HW_LINE_DEF_TYPE mc_minor_mvl_def() {
  HW_LINE_DEF_TYPE d = MC_DEF;
  d.pcLogPrefix = HW_RED_TAG("eth_sfp_minor_mvl_hw");
  d.pcFunctions = "eth_sfp_minor_mvl";
  d.ptStates = MC_MINOR_MVL_STATES;
  d.dwMemSize = sizeof(HW_LINE_MEM_TYPE);
  d.dwFlags = HW_LINE_RESTORE_KEPT;
  d.fpSendReq = nullptr;
  d.fpSendOpen = hw_line_answer_open;
  d.fpSendClose = hw_line_answer_close;
  d.fpOpenedDone = mc_minor_opened_done;
  return d;
}
const HW_LINE_DEF_TYPE MC_MINOR_MVL_DEF = mc_minor_mvl_def();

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
  const uint8_t speed = b[PL_IND_SPEED_AT], mode = b[IND_MODE];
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

HW_LINE_CONTROLLER(eth_media_converter, MC_DEF)
HW_LINE_CONTROLLER(eth_sfp_major_mvl, MC_MAJOR_MVL_DEF)
HW_LINE_CONTROLLER(eth_sfp_minor_mvl, MC_MINOR_MVL_DEF)
