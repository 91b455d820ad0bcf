/*
 * Helpers around the message a line controller is handling. set records the controller, its
 * attributes and its private-record pointer together with the message and its type. The other
 * methods copy whole buffers into and out of the record, send the handled buffer on, and start or
 * step action lists. ptMsg follows the buffer through sends, so the caller hands ptMsg back to
 * hal_ctrl afterwards.
 */
#include "hal/hw_line_ctrl.h"

#include <cstdlib>
#include <cstring>

#include "hal/hw_common.h"

void HW_LINE_MSG_TYPE::set(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE *m) {
  ptHwCtrl = r;
  ptHwAttr = a;
  ppvHwSpecificMem = pm;
  ptMsg = m;
  wMsgType = msg_type(m);
}

void HW_LINE_MSG_TYPE::keep(LX_MSG_TYPE *field) const { memcpy(field, ptMsg, sizeof(LX_MSG_TYPE)); }

// A failed send is logged by __snd_msg; the buffer then stays for hal_ctrl to release.
void HW_LINE_MSG_TYPE::send(uint8_t dest) { __snd_msg(dest, &ptMsg, 1); }

void HW_LINE_MSG_TYPE::send_copy(const LX_MSG_TYPE *field, uint8_t dest) {
  // The handled buffer was already sent, so a new one of the kept message's type is made; if that
  // fails, nothing is sent.
  if (ptMsg == nullptr) ptMsg = create_msg(msg_type(field), 0);
  if (ptMsg == nullptr) return;
  take_back(field);
  send(dest);
}

void HW_LINE_MSG_TYPE::send_restored(const LX_MSG_TYPE *field, uint8_t dest) {
  hw_common_restore_buffered_message(field, &ptMsg);
  send(dest);
}

void HW_LINE_MSG_TYPE::run_list(uint32_t list, uint32_t type) const {
  hw_common_process_actions(ptHwCtrl, ptHwAttr, type, list, nullptr, nullptr);
}

void HW_LINE_MSG_TYPE::step_list(uint32_t list) const {
  hw_common_process_actions(ptHwCtrl, ptHwAttr, instance_type(), list, ptMsg, nullptr);
}

bool HW_LINE_MSG_TYPE::opened_list_done() const {
  return wMsgType == MSG_CE_HW_COMMON && event() == EVENT_CE_HW_ACTIONS_DONE &&
         msg_bytes(ptMsg)[HW_MSG_LIST_ID] == HW_ACTION_OPENED;
}

void HW_LINE_MSG_TYPE::answer_reconnect(const LX_MSG_TYPE *req) const {
  const uint8_t *r = msg_bytes(req);
  hw_common_send_msg_ce_hw_common(ptHwCtrl, EVENT_CE_HW_RECONNECTED, r[HW_MSG_LIST_ID], get_be32(&r[HW_MSG_SENDER]),
                                  req->tCtrl.bMsgTypeId, nullptr);
}
