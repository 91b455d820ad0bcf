// The HAL bridge: when the bridge process bridges two physical lines, can the hardware forward
// between them? Only when both lines' own controllers carry a VLAN on their base interface: then
// the Ethernet switch and the FPGA forward between the two VLANs. For such a hardware bridge both
// controllers are marked bridged (their base interfaces then take the bridge's VLANs) and every
// running one that has a reconnect list reconnects, one after the other, before the answer goes out.
#include <cstring>

#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_tag_log.h"

namespace {

#define BRIDGE_LOG(...) hw_tag_log(LOG_RED "HAL_BRIDGE %4d %-25s:" LOG_COL(100), __LINE__, __func__, __VA_ARGS__)

constexpr uint8_t EVENT_BRIDGE_REQUEST = 0;
constexpr uint8_t EVENT_BRIDGE_ANSWER = 1;
constexpr uint16_t BRIDGE_ANSWER_BODY = 17;
constexpr uint16_t BRIDGE_TABLE_AT = 16;
constexpr unsigned BRIDGE_ENTRY = 8;
constexpr uint8_t NOF_SIDES = 2;

struct HAL_BRIDGE_STATE_TYPE {
  uint8_t bPos;        // the side the reconnect sequence stands on; 0 while no request is worked on
  uint8_t boSoftware;  // the answer being built: 1 software bridge, 0 hardware
  uint8_t abTable[HW_BRIDGE_VLAN_TABLE_SIZE];  // the request's two entries
  uint8_t bReqByte6;
  uint8_t bReqByte9;
  HW_CTRL_DEP_TYPE tDep;
};

HAL_BRIDGE_STATE_TYPE g_bridge;

uint8_t side_line(uint8_t side) { return g_bridge.abTable[side * BRIDGE_ENTRY + 3]; }

// The controllers of a side's line, the line's own last; false when no getter is installed.
bool dependencies(uint8_t side) {
  if (ptHalHwDepMethods->fpGetDepPl == nullptr) {
    BRIDGE_LOG("missing pointer to hw_get_dep_pl()");
    return false;
  }
  // A line without dependencies leaves the list as it was: the other side's controller must not stay.
  g_bridge.tDep = HW_CTRL_DEP_TYPE{};
  ptHalHwDepMethods->fpGetDepPl(side_line(side), &g_bridge.tDep);
  return true;
}

HW_CTRL_TYPE *own_controller() {
  const HW_CTRL_DEP_TYPE &d = g_bridge.tDep;
  return d.bNofHw > 0 ? d.a1tHwList[d.bNofHw - 1].ptHwCtrl : nullptr;
}

void send_reconnect(const HW_CTRL_TYPE *r) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  m->tCtrl.bMsgTypeId = HAL_CLASS_BRIDGE;
  m->tCtrl.bSvcId = g_bridge.bReqByte6;
  b[HW_MSG_EVENT] = EVENT_CE_HW_RECONNECT;
  put_be32(&b[HW_MSG_SENDER], IPC_HAL_CTRL);
  put_be32(&b[HW_MSG_RECEIVER], r->eIpcId);
  b[HW_MSG_OPTION_PCB] = static_cast<uint8_t>(r->dwOptionPcb);
  b[HW_MSG_VIRTUAL_DEV] = static_cast<uint8_t>(r->dwVirtualDev);
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

void send_answer() {
  LX_MSG_TYPE *m = create_msg(MSG_CC_BRIDGE_COMMON, BRIDGE_ANSWER_BODY);
  if (m == nullptr) return;
  m->tCtrl.bInstId = HAL_CLASS_BRIDGE;
  m->tCtrl.bSvcId = g_bridge.bReqByte6;
  m->tCtrl.bVlId = g_bridge.bReqByte9;
  m->abBody[0] = EVENT_BRIDGE_ANSWER;
  m->abBody[1] = g_bridge.boSoftware;
  if (__snd_msg(IPC_BRIDGE, &m, 1) < 0) release_msg(&m);
}

// The decision for a new request: software as soon as one side's own controller has no VLAN.
// False when it cannot be made.
bool decide() {
  for (uint8_t side = 0; side < NOF_SIDES; ++side) {
    if (!dependencies(side)) return false;
    const HW_CTRL_TYPE *r = own_controller();
    if (r == nullptr || r->tHwAttr.wVlanId == 0) {
      g_bridge.boSoftware = 1;
      return true;
    }
  }
  return true;
}

// Marks the sides bridged from bPos on and has the first running one with a reconnect list
// reconnect; true when its answer is awaited.
bool reconnect_next() {
  for (; g_bridge.bPos < NOF_SIDES; ++g_bridge.bPos) {
    if (!dependencies(g_bridge.bPos)) return true;  // nothing more can be done for this request
    HW_CTRL_TYPE *r = own_controller();
    if (r == nullptr) continue;
    r->boBridged = 1;
    if (r->eHwCtrlState == HW_CTRL_STATE_CTRL_STARTED && hw_common_action_reconnect_available(&r->tHwAttr)) {
      send_reconnect(r);
      ++g_bridge.bPos;
      return true;
    }
  }
  g_bridge.bPos = 0;
  return false;
}

void hal_bridge_check_type() {
  if (g_bridge.bPos == 0 && !decide()) return;
  if (g_bridge.boSoftware == 0 && reconnect_next()) return;
  send_answer();
  g_bridge.boSoftware = 0;
}

}  // namespace

void hal_bridge_init() {}

void hal_bridge_msg_eval(LX_MSG_TYPE **msg) {
  const uint8_t *b = msg_bytes(*msg);
  switch (msg_type(*msg)) {
    case MSG_CC_BRIDGE_COMMON:
      if (b[15] != EVENT_BRIDGE_REQUEST) return;
      memcpy(g_bridge.abTable, &b[BRIDGE_TABLE_AT], sizeof g_bridge.abTable);
      g_bridge.bReqByte9 = (*msg)->tCtrl.bVlId;
      g_bridge.bReqByte6 = (*msg)->tCtrl.bSvcId;
      hw_common_hwctrl_set_vlan(g_bridge.abTable);
      hal_bridge_check_type();
      return;
    case MSG_CE_HW_COMMON:
      switch (b[HW_MSG_EVENT]) {
        case EVENT_CE_HW_RECONNECT: hal_msg_eval_ce_hw_common(msg); return;
        case EVENT_CE_HW_RECONNECTED: hal_bridge_check_type(); return;
        default: BRIDGE_LOG("unexpected event <%d> in MSG_CE_HW_COMMON", b[HW_MSG_EVENT]); return;
      }
    default:
      BRIDGE_LOG("rcvd wMsgType<%d> addressing unknown eInstTypeId<%d> bInstId<%d>", msg_type(*msg), HAL_CLASS_BRIDGE,
                 0);
      return;
  }
}
