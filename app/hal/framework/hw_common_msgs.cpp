// Messages the controllers send besides MSG_CE_HW_COMMON: the line requests that end an outside
// program, the relay request to the menu, the indications to an instance's requester, and the
// growable kept message.
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"

namespace {

constexpr uint8_t PL_CTRL_INSTANCE = 13;  // byte 5 of every line request

int32_t send_pl_req(uint16_t type, uint16_t body, uint8_t dest, uint8_t b4, uint8_t ev) {
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = b4;
  m->tCtrl.bInstId = PL_CTRL_INSTANCE;
  m->abBody[0] = ev;
  const int32_t sent = __snd_msg(dest, &m, 1);
  release_msg(&m);
  return sent;
}

int32_t send_and_release(uint8_t dest, LX_MSG_TYPE *m) {
  const int32_t sent = __snd_msg(dest, &m, 1);
  release_msg(&m);
  return sent;
}

}  // namespace

// The request with the body length of the line protocol's medium table.
#define HW_PL_REQ(fn, type) \
  int32_t fn(uint8_t dest, uint8_t b4, uint8_t ev) { return send_pl_req((type), pl_medium_of(type)->wReqBody, dest, b4, ev); }
HW_PL_REQ(hw_common_send_xdsl_req, MSG_CE_PL_XDSL_REQ)
HW_PL_REQ(hw_common_send_eth_req, MSG_CE_PL_ETH_REQ)
HW_PL_REQ(hw_common_send_gpon_req, MSG_CE_PL_GPON_REQ)
HW_PL_REQ(hw_common_send_wlan_req, MSG_CE_PL_WLAN_REQ)
HW_PL_REQ(hw_common_send_mobile_radio_req, MSG_CE_PL_MOBILE_RADIO_REQ)
HW_PL_REQ(hw_common_send_optical_power_meter_req, MSG_CE_PL_OPM_REQ)
HW_PL_REQ(hw_common_send_ravell_req, MSG_CE_PL_RAVELL_REQ)
HW_PL_REQ(hw_common_send_ghn_req, MSG_CE_PL_GHN_REQ)
HW_PL_REQ(hw_common_send_bluetooth_req, MSG_CE_PL_BLUETOOTH_REQ)
HW_PL_REQ(hw_common_send_cu_req, MSG_CE_PL_CU_REQ)
HW_PL_REQ(hw_common_send_tel_req, MSG_CE_PL_TEL_REQ)
HW_PL_REQ(hw_common_send_spare_req, MSG_CE_PL_SPARE_REQ)
HW_PL_REQ(hw_common_send_fms_req, MSG_CE_PL_FMS_REQ)
#undef HW_PL_REQ

int32_t hw_common_hw_send_msg_mc_relay_req(uint8_t boOn, uint8_t bRelay) {
  constexpr uint8_t CONTROL_ID = 4;
  LX_MSG_TYPE *m = create_msg(MSG_MC_RELAY_REQ, 2);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = CONTROL_ID;
  m->tCtrl.bInstId = 0;
  m->abBody[0] = bRelay;
  m->abBody[1] = boOn;
  return send_and_release(IPC_TRACE_CTRL, m);
}

int32_t hw_common_send_cc_ind(uint8_t bEvent, uint8_t dest, uint8_t bType, uint8_t bId, const uint8_t *body) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, CC_COMMON_BODY);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = bType;
  m->tCtrl.bInstId = bId;
  switch (bType) {
    case 0: m->tCtrl.ePhysicLineId = bId; break;
    case 1: m->tCtrl.bVlId = bId; break;
    case 2: m->tCtrl.bSvcId = bId; break;
    case 3: m->tCtrl.bTestId = bId; break;
    case 15: m->tCtrl.bModule = bId; break;
    default: HW_COMMON_LOG("unknown bMsgTypeId < %d >", bType); break;
  }
  m->abBody[0] = bEvent;
  if (body != nullptr) memcpy(&m->abBody[1], body, CC_COMMON_BODY - 1);
  return send_and_release(dest, m);
}

int32_t hw_common_act_ind_update(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, uint8_t bPlId) {
  uint8_t body[PL_HAL_UNION_SIZE] = {};
  hw_common_hwctrl_get_base_interface_name(r, a, reinterpret_cast<char *>(&body[PL_HAL_UNION_IF_NAME_AT]));
  return hw_common_send_cc_ind(PL_HAL_EVENT_IF_UPDATE, IPC_PL_CTRL, 0, bPlId, body);
}

int32_t hw_common_send_msg_cc_hal_transfer(const void *) {
  HW_COMMON_LOG("unsupported feature");
  return 0;
}

void hw_common_restore_buffered_message(const LX_MSG_TYPE *msg, LX_MSG_TYPE **buffer) {
  if (msg == nullptr) {
    HW_COMMON_LOG("no source given");
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "no source given");
    return;
  }
  const uint16_t length = msg->wLength.get();
  // A buffer that was never filled holds no message: keeping it would later send a message of id 0
  // and length 0, which breaks the receiver's framing.
  if (length < LX_MSG_MIN_LENGTH || length > LX_MSG_MAX_LENGTH) {
    HW_COMMON_LOG("source of message type %u has no valid length (%u), not kept", msg->wMsgTyp.get(), length);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(length) + 4;
  // Every kept buffer is a whole message buffer, so that its owner may treat it as one; only the
  // length field tells how much of it the last message used.
  if (*buffer == nullptr) {
    *buffer = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    if (*buffer == nullptr) error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "calloc");
    memcpy(*buffer, msg, n);
    return;
  }
  const uint16_t held = (*buffer)->wLength.get();
  memmove(*buffer, msg, n);
  if (held >= length) (*buffer)->wLength = held;
}
